// How often addresses are handed to desktop programs: the same one at most once per window of
// time, any at most a few per window; what is refused does not count. And how a burst of
// reveals, or of notices to the user, comes down to its last item.
#include "kit/core/hand_over_limit.h"

#include <gtest/gtest.h>

#include "kit/src/opener_common.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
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

// A reveal is asked for at each `asks` time (ms); `due` is called at each `checks` time, as the
// timer the caller arranges would; the items shown are recorded with when they were shown.
struct BurstCase {
  const char* name;
  std::vector<int> asks;
  std::vector<int> checks;
  std::vector<std::pair<int, int>> shown;  // (time, index of the ask shown)
};

void PrintTo(const BurstCase& burst_case, std::ostream* os) {
  *os << burst_case.name;
}

class RevealBursts : public testing::TestWithParam<BurstCase> {};

TEST_P(RevealBursts, ShowTheLastItemOnceTheBurstSettles) {
  RevealBurst burst;
  const auto start = RevealBurst::Clock::now();
  const auto& burst_case = GetParam();
  std::vector<std::tuple<int, int, int>> timeline;  // (time, 0 = ask / 1 = check, index)
  for (std::size_t i = 0; i < burst_case.asks.size(); ++i)
    timeline.emplace_back(burst_case.asks[i], 0, i);
  for (std::size_t i = 0; i < burst_case.checks.size(); ++i)
    timeline.emplace_back(burst_case.checks[i], 1, i);
  std::ranges::sort(timeline);

  std::vector<std::pair<int, int>> shown;
  bool held = false;
  for (const auto& [at, kind, index] : timeline) {
    const auto now = start + milliseconds(at);
    if (kind == 0) {
      // The caller arranges a check only for the first item of a burst.
      EXPECT_EQ(burst.hold("/d/" + std::to_string(index), now), !held) << "ask at " << at;
      held = true;
      continue;
    }
    auto due = burst.due(now);
    if (due.item) {
      shown.emplace_back(at, std::stoi(due.item->filename().string()));
      held = false;
    } else {
      EXPECT_EQ(due.check_again.count() > 0, held) << "check at " << at;
    }
  }
  EXPECT_EQ(shown, burst_case.shown);
}

constexpr int settle = static_cast<int>(reveal_settle.count());
constexpr int longest = static_cast<int>(reveal_longest_hold.count());

INSTANTIATE_TEST_SUITE_P(
    Cases, RevealBursts,
    testing::Values(
        BurstCase{"one_item_is_shown_after_the_settle_time", {0}, {settle}, {{settle, 0}}},
        BurstCase{"an_early_check_shows_nothing", {0}, {settle - 1}, {}},
        // Twenty finished together: the last one is shown, once.
        BurstCase{"a_burst_shows_its_last_item",
                  {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95},
                  {settle, 95 + settle, 95 + settle + 1},
                  {{95 + settle, 19}}},
        // Each new item pushes the showing back, up to the longest hold.
        BurstCase{"a_stream_is_shown_by_the_longest_hold",
                  {0, 400, 800, 1200, 1600, 2000, 2400, 2800, 3200},
                  {settle, 900, 1300, 1700, 2100, 2500, 2900, longest, 3200 + settle},
                  {{longest, 7}, {3200 + settle, 8}}},
        BurstCase{"items_further_apart_are_each_shown",
                  {0, 2 * settle},
                  {settle, 3 * settle},
                  {{settle, 0}, {3 * settle, 1}}},
        BurstCase{"nothing_held_nothing_shown", {}, {0, settle}, {}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The openers' shared part with the event loop's timers in the test's hands: a timer fires only
// when the test says, by which time the burst has settled.
class HeldHandOvers : public testing::Test {
 protected:
  // Fires every timer arranged so far, once a settle time after the last ask.
  void settle_and_fire() {
    std::this_thread::sleep_for(reveal_settle + milliseconds(10));
    auto due = std::move(timers_);
    timers_.clear();
    for (auto& fn : due) fn();
  }

  std::vector<std::function<void()>> timers_;
  std::vector<std::filesystem::path> shown_;
  std::vector<std::string> told_;
  std::shared_ptr<detail::HandOvers> hand_overs_ = detail::HandOvers::make(
      [this](milliseconds, std::function<void()> fn) { timers_.push_back(std::move(fn)); },
      [this](const std::filesystem::path& item) { shown_.push_back(item); },
      [this](const std::string& text) { told_.push_back(text); });
};

TEST_F(HeldHandOvers, ABurstOfNoticesTellsItsLastOnceAndALaterOneAgain) {
  for (const char* text : {"first", "second", "third"}) hand_overs_->notify(text);
  EXPECT_EQ(timers_.size(), 1U) << "one burst, one timer";
  EXPECT_EQ(told_, std::vector<std::string>{}) << "told before the burst settled";
  settle_and_fire();
  EXPECT_EQ(told_, std::vector<std::string>{"third"});
  EXPECT_TRUE(timers_.empty());

  hand_overs_->notify("later");
  settle_and_fire();
  EXPECT_EQ(told_, (std::vector<std::string>{"third", "later"}));
}

TEST_F(HeldHandOvers, NoticesAndRevealsAreBurstsOfTheirOwn) {
  hand_overs_->reveal("/d/saved.glb");
  hand_overs_->notify("failed");
  settle_and_fire();
  EXPECT_EQ(shown_, std::vector<std::filesystem::path>{"/d/saved.glb"});
  EXPECT_EQ(told_, std::vector<std::string>{"failed"});
}

TEST_F(HeldHandOvers, ANoticeIsValidTextOfBoundedLength) {
  const std::string e_acute = "\xC3\xA9";
  std::string long_text;
  while (long_text.size() < detail::max_notice_bytes + 1) long_text += e_acute;
  long_text = "x" + long_text;  // odd: a cut at the limit would split a character
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"caf\xE9", "caf\xEF\xBF\xBD"},
      {long_text, long_text.substr(0, detail::max_notice_bytes - 1)},
  };
  for (const auto& [text, expected] : cases) {
    told_.clear();
    hand_overs_->notify(text);
    settle_and_fire();
    EXPECT_EQ(told_, std::vector<std::string>{expected});
  }
  told_.clear();
  hand_overs_->notify("");
  settle_and_fire();
  EXPECT_EQ(told_, std::vector<std::string>{}) << "an empty notice was told";
}

}  // namespace
}  // namespace kit::core
