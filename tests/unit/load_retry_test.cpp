// What a window does about failed loads of its local pages: each failure of one address waits a
// little longer before the next try, until the tries are spent; then it gives up, and a later
// failure, of that address or another, or one after a page loaded, counts from the start.
#include "kit/core/load_retry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kit::core {
namespace {

using std::chrono::milliseconds;

struct Step {
  std::string failed;  // the address whose load failed; empty: a page loaded (reset)
  std::optional<milliseconds> expected;
};

struct RetryCase {
  std::string what;
  std::vector<Step> steps;
};

const std::string page = "http://127.0.0.1:4100/";
const std::string other = "http://127.0.0.1:4200/";

TEST(LoadRetries, WaitLongerEachTimeGiveUpWhenSpentAndCountAnewAfterwards) {
  const auto d = load_retry_delays;
  const std::vector<RetryCase> cases = {
      {"spent, then anew",
       {{page, d[0]},
        {page, d[1]},
        {page, d[2]},
        {page, d[3]},
        {page, std::nullopt},
        {page, d[0]}}},
      {"another address counts on its own",
       {{page, d[0]}, {page, d[1]}, {other, d[0]}, {other, d[1]}, {page, d[0]}}},
      {"a page loaded in between",
       {{page, d[0]}, {page, d[1]}, {page, d[2]}, {"", std::nullopt}, {page, d[0]}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoadRetries retries;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      if (step.failed.empty()) {
        retries.reset();
        continue;
      }
      EXPECT_EQ(retries.failed(step.failed), step.expected) << "step " << i;
    }
  }
}

}  // namespace
}  // namespace kit::core
