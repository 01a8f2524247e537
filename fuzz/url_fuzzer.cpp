// libFuzzer target for kit::core::parse_url. The data is an input, optionally followed by a
// tab and a base URL (the parser drops tabs, so nothing is lost by splitting there). Checks:
// no crash or sanitizer report, and idempotence: a URL's href parses back to the same href.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kit/core/url.h"

namespace {

void check_round_trip(const kit::core::Url& url) {
  const auto again = kit::core::parse_url(url.href());
  if (!again || again->href() != url.href()) {
    std::fprintf(stderr, "href does not round-trip: \"%.*s\" -> %s\n",
                 static_cast<int>(url.href().size()), url.href().data(),
                 again ? std::string(again->href()).c_str() : "failure");
    std::abort();
  }
  // The accessors are views into href and must lie within it.
  const std::string_view href = url.href();
  for (const auto part : {url.protocol(), url.username(), url.password(), url.host(),
                          url.hostname(), url.port(), url.pathname(), url.search(), url.hash()}) {
    if (!part.empty() &&
        (part.data() < href.data() || part.data() + part.size() > href.data() + href.size())) {
      std::abort();
    }
  }
  (void)url.origin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t tab = text.find('\t');
  if (tab == std::string_view::npos) {
    if (auto url = kit::core::parse_url(text)) check_round_trip(*url);
    return 0;
  }
  const auto base = kit::core::parse_url(text.substr(tab + 1));
  if (!base) return 0;
  check_round_trip(*base);
  if (auto url = kit::core::parse_url(text.substr(0, tab), &*base)) check_round_trip(*url);
  return 0;
}
