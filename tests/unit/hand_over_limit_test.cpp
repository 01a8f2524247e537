// How often addresses are handed to desktop programs: the same one at most once per window of
// time, any at most a few per window; what is refused does not count.
#include "kit/core/hand_over_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kit::core {
namespace {

using std::chrono::milliseconds;

struct Ask {
  int at_ms;
  std::string url;
  bool admitted;
};

struct LimitCase {
  const char* name;
  std::vector<Ask> asks;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class HandOverLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(HandOverLimits, AdmitWithinTheLimits) {
  HandOverLimit limit;
  const auto start = HandOverLimit::Clock::now();
  for (const auto& ask : GetParam().asks) {
    EXPECT_EQ(limit.admit(ask.url, start + milliseconds(ask.at_ms)), ask.admitted)
        << ask.url << " at " << ask.at_ms << " ms";
  }
}

const std::string a = "https://example.com/a";
const std::string b = "https://example.com/b";
const std::string c = "https://example.com/c";
const std::string d = "https://example.com/d";
const std::string e = "mailto:e@example.com";
constexpr int window = static_cast<int>(hand_over_window.count());
static_assert(max_hand_overs_per_window == 4, "the cases below fill a window with four");

INSTANTIATE_TEST_SUITE_P(
    Cases, HandOverLimits,
    testing::Values(
        LimitCase{"same_address_once_per_window",
                  {{0, a, true}, {1, a, false}, {window - 1, a, false}, {window, a, true}}},
        // Refused asks do not push the next admission further out.
        LimitCase{"refused_asks_do_not_count",
                  {{0, a, true},
                   {window / 2, a, false},
                   {window, a, true},
                   {window + window / 2, a, false},
                   {2 * window, a, true}}},
        LimitCase{"a_few_addresses_per_window",
                  {{0, a, true},
                   {1, b, true},
                   {2, c, true},
                   {3, d, true},
                   {4, e, false},
                   {window - 1, e, false},
                   // The first one has left the window: room for one more.
                   {window, e, true},
                   {window, a, false},
                   {window + 1, a, true}}},
        LimitCase{"distinct_addresses_are_not_the_same",
                  {{0, a, true}, {0, a + "?", true}, {0, b, true}}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace kit::core
