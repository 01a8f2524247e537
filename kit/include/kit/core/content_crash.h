// What a window does when the process that renders its page ends on its own (a crash, the
// system's memory limit): the page comes back once; a second end soon after shows the window's
// crash page instead, so that a page that takes its renderer down does not do so in a loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kit::core {

// How soon after an end a second one counts as "again".
inline constexpr std::chrono::seconds content_crash_window{60};

class ContentCrashes {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Recovery : std::uint8_t { reload, show_crash_page };

  // What to do about an end at `now`, which then counts as the latest.
  [[nodiscard]] Recovery ended(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_;
};

}  // namespace kit::core
