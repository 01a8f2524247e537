// What a window does about the ends of its renderer: the first brings the page back; another
// within the crash window shows the crash page; one after a quiet spell counts as a first again.
#include "kit/core/content_crash.h"

#include <gtest/gtest.h>

#include <vector>

namespace kit::core {
namespace {

using Recovery = ContentCrashes::Recovery;
using std::chrono::seconds;

struct End {
  int at_s;
  Recovery expected;
};

TEST(ContentCrashes, ReloadOnceThenTheCrashPageWithinTheWindow) {
  constexpr int window = static_cast<int>(content_crash_window.count());
  const std::vector<End> ends = {
      {0, Recovery::reload},
      {window - 1, Recovery::show_crash_page},  // again soon after
      {2 * window - 1, Recovery::reload},       // counted from the latest end, not the first
      {2 * window, Recovery::show_crash_page},
      {2 * window + 1, Recovery::show_crash_page},
      {4 * window, Recovery::reload},
  };
  ContentCrashes crashes;
  const auto start = ContentCrashes::Clock::now();
  for (const auto& end : ends) {
    EXPECT_EQ(crashes.ended(start + seconds(end.at_s)), end.expected) << "at " << end.at_s << " s";
  }
}

}  // namespace
}  // namespace kit::core
