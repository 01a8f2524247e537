// Throughput of kit::core::parse_url over the web-platform-tests URL inputs
// (tests/data/url/urltestdata.json): each iteration parses every case, its base first when it
// has one, as `new URL(input, base)` does in a browser or Node.js.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json_reader.h"
#include "kit/core/url.h"

// Counts heap allocations, to report how many a parse makes (the result's own text should be
// the only one on the common path).
namespace {
std::size_t g_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

struct Case {
  std::string input;
  std::optional<std::string> base;
  bool failure = false;  // the data expects a parse failure
};

const std::vector<Case>& wpt_cases() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> out;
    std::ifstream file(std::string(QEL_URL_TEST_DATA_DIR) + "/urltestdata.json", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const auto doc = test_json::Reader(text.str()).read();
    if (!doc) return out;
    for (const auto& v : doc->array) {
      if (!v.is_object()) continue;
      const auto* failure = v.find("failure");
      Case c{v.find("input")->string, std::nullopt, failure != nullptr && failure->boolean};
      if (const auto* base = v.find("base"); base != nullptr && base->is_string()) {
        c.base = base->string;
      }
      out.push_back(std::move(c));
    }
    return out;
  }();
  return cases;
}

std::size_t parse_case(const Case& c) {
  if (!c.base) {
    const auto url = kit::core::parse_url(c.input);
    return url ? url->href().size() : 0;
  }
  const auto base = kit::core::parse_url(*c.base);
  if (!base) return 0;
  const auto url = kit::core::parse_url(c.input, &*base);
  return url ? url->href().size() : 0;
}

void run_cases(benchmark::State& state, const std::vector<const Case*>& cases) {
  if (cases.empty()) {
    state.SkipWithError("cannot read urltestdata.json");
    return;
  }
  const std::size_t allocations_before = g_allocations;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop idiom
    std::size_t total = 0;
    for (const Case* c : cases) total += parse_case(*c);
    benchmark::DoNotOptimize(total);
  }
  const auto parsed = state.iterations() * static_cast<std::int64_t>(cases.size());
  state.SetItemsProcessed(parsed);
  state.counters["allocs_per_case"] =
      static_cast<double>(g_allocations - allocations_before) / static_cast<double>(parsed);
}

// Every case, failures included.
void BM_ParseWpt(benchmark::State& state) {
  std::vector<const Case*> cases;
  for (const auto& c : wpt_cases()) cases.push_back(&c);
  run_cases(state, cases);
}
BENCHMARK(BM_ParseWpt);

// Only the cases that parse (a failure costs Node.js an exception, which would flatter us).
void BM_ParseWptValid(benchmark::State& state) {
  std::vector<const Case*> cases;
  for (const auto& c : wpt_cases()) {
    if (!c.failure) cases.push_back(&c);
  }
  run_cases(state, cases);
}
BENCHMARK(BM_ParseWptValid);

// Typical absolute URLs, the common path (no base, ASCII host, nothing to repair).
void BM_ParseTypical(benchmark::State& state) {
  static const std::string_view kUrls[] = {
      "https://www.example.com/",
      "https://www.example.com/path/to/page.html?query=value&other=1#section",
      "http://user:pass@host.example.org:8080/a/b/../c",
      "https://cdn.example.net/assets/app.3f2a1b.js",
      "file:///home/user/documents/report.pdf",
      "http://192.168.1.1/admin",
      "https://[2001:db8::1]:443/",
      "mailto:someone@example.com",
  };
  const std::size_t allocations_before = g_allocations;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop idiom
    std::size_t total = 0;
    for (const auto u : kUrls) {
      const auto url = kit::core::parse_url(u);
      total += url ? url->href().size() : 0;
    }
    benchmark::DoNotOptimize(total);
  }
  const auto parsed = state.iterations() * static_cast<std::int64_t>(std::size(kUrls));
  state.SetItemsProcessed(parsed);
  state.counters["allocs_per_url"] =
      static_cast<double>(g_allocations - allocations_before) / static_cast<double>(parsed);
}
BENCHMARK(BM_ParseTypical);

}  // namespace

BENCHMARK_MAIN();
