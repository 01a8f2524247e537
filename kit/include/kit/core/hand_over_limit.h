// How often the shell hands addresses to desktop programs.
//
// Every hand-over starts a program (the default browser or mail program), and a backend or a page
// can ask for one far faster than a user could follow. The limits are deliberate and small: the
// same address at most once per window of time, and any addresses at most a few per window.
// What goes beyond is dropped, not queued: a burst costs nothing later.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kit::core {

// The window of time the limits count in.
inline constexpr std::chrono::milliseconds hand_over_window{1000};
// Hand-overs of any addresses within one window.
inline constexpr std::size_t max_hand_overs_per_window = 4;

class HandOverLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // True when `url` may be handed over at `now` (and then counts as handed over); false when
  // the same address was handed over within the window or the window is full.
  [[nodiscard]] bool admit(std::string_view url, Clock::time_point now);

 private:
  struct Recent {
    Clock::time_point at;
    std::string url;
  };
  std::vector<Recent> recent_;  // at most max_hand_overs_per_window, oldest first
};

}  // namespace kit::core
