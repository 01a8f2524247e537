// UTF-8 validation after the WHATWG Encoding Standard's UTF-8 decoder; repair goes through
// the shared lossy decoder.
#include <cstddef>

#include "url_internal.h"

#include "kit/core/text.h"

namespace kit::core::url_detail {
namespace {

// Lead byte classification: how many continuation bytes follow and the allowed range of the
// first one (which rules out overlong forms, surrogates and values above U+10FFFF).
struct Lead {
  int needed;
  unsigned char lower;
  unsigned char upper;
};

constexpr Lead classify(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  return {-1, 0, 0};
}

// Length of the well-formed sequence at `i`, or the negated length of the maximal ill-formed
// subpart there (at least 1).
std::ptrdiff_t sequence_at(std::string_view in, std::size_t i) {
  const auto b = static_cast<unsigned char>(in[i]);
  if (b < 0x80) return 1;
  const Lead lead = classify(b);
  if (lead.needed < 0) return -1;
  std::size_t j = i + 1;
  for (int k = 0; k < lead.needed; ++k, ++j) {
    if (j >= in.size()) return -static_cast<std::ptrdiff_t>(j - i);
    const auto c = static_cast<unsigned char>(in[j]);
    const unsigned char lo = k == 0 ? lead.lower : 0x80;
    const unsigned char hi = k == 0 ? lead.upper : 0xBF;
    if (c < lo || c > hi) return -static_cast<std::ptrdiff_t>(j - i);
  }
  return static_cast<std::ptrdiff_t>(j - i);
}

}  // namespace

bool is_valid_utf8(std::string_view in) {
  std::size_t i = 0;
  while (i < in.size()) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::ptrdiff_t n = sequence_at(in, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

void append_utf8_replacing_errors(std::string& out, std::string_view in) {
  Utf8Decoder decoder;
  decoder.decode(in, out);
  decoder.finish(out);
}

}  // namespace kit::core::url_detail
