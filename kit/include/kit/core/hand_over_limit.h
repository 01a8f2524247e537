// How often the shell hands things to desktop programs.
//
// Every hand-over starts a program (the default browser, the mail program, the file manager), and
// a backend or a page can ask for one far faster than a user could follow. The limits are
// deliberate and small: the same address at most once per window of time, and any addresses at
// most a few per window. What goes beyond is dropped, not queued: a burst costs nothing later.
// Reveals in the file manager are coalesced first: of a burst of finished downloads only the last
// is shown, once the burst has settled.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit::core {

// The window of time the limits count in.
inline constexpr std::chrono::milliseconds hand_over_window{1000};
// Hand-overs of any addresses within one window.
inline constexpr std::size_t max_hand_overs_per_window = 4;

// Shared by every thread that hands things over.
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
  std::mutex mutex_;
  std::vector<Recent> recent_;  // at most max_hand_overs_per_window, oldest first
};

// How long the file manager waits for the next finished download of a burst.
inline constexpr std::chrono::milliseconds reveal_settle{500};
// The longest a reveal is held while a burst goes on: a steady stream still shows its latest.
inline constexpr std::chrono::milliseconds reveal_longest_hold{3000};

// Holds the latest reveal asked for until no other has been asked for `reveal_settle`, or the
// first of the burst has waited `reveal_longest_hold`. Shared by every thread that reveals.
class RevealBurst {
 public:
  using Clock = HandOverLimit::Clock;

  // Holds `item` in place of any reveal still held. True when nothing was held before: the
  // caller then arranges a call of `due` after `reveal_settle`.
  [[nodiscard]] bool hold(std::filesystem::path item, Clock::time_point now);

  struct Due {
    std::optional<std::filesystem::path> reveal;  // to show now; the burst has ended
    std::chrono::milliseconds check_again{0};     // otherwise: when to call `due` again
  };
  // What to do at `now` about the reveal held.
  [[nodiscard]] Due due(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> held_;
  Clock::time_point first_{};
  Clock::time_point last_{};
};

}  // namespace kit::core
