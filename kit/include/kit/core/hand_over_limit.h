// How often the shell hands things to desktop programs.
//
// Every hand-over starts a program (the default browser, the mail program, the file manager), and
// a backend or a page can ask for one far faster than a user could follow. The limits are
// deliberate and small: the same address at most once per window of time, and any addresses at
// most a few per window. What goes beyond is dropped, not queued: a burst costs nothing later.
// Reveals in the file manager are coalesced first: of a burst of finished downloads only the last
// is shown, once the burst has settled.
#pragma once

#include <algorithm>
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

// Holds the latest item asked for until no other has been asked for `reveal_settle`, or the
// first of the burst has waited `reveal_longest_hold`: a burst of reveals in the file manager,
// or of notices to the user, shows only its last. Shared by every thread that asks.
template <class Item>
class Burst {
 public:
  using Clock = HandOverLimit::Clock;

  // Holds `item` in place of any still held. True when nothing was held before: the caller then
  // arranges a call of `due` after `reveal_settle`.
  [[nodiscard]] bool hold(Item item, Clock::time_point now) {
    const std::scoped_lock lock(mutex_);
    const bool first = !held_.has_value();
    if (first) first_ = now;
    held_ = std::move(item);
    last_ = now;
    return first;
  }

  struct Due {
    std::optional<Item> item;                  // to show now; the burst has ended
    std::chrono::milliseconds check_again{0};  // otherwise: when to call `due` again
  };
  // What to do at `now` about the item held.
  [[nodiscard]] Due due(Clock::time_point now) {
    using std::chrono::ceil;
    using std::chrono::milliseconds;
    const std::scoped_lock lock(mutex_);
    if (!held_) return {};
    const auto settled_at = std::min(last_ + reveal_settle, first_ + reveal_longest_hold);
    if (now < settled_at) return Due{std::nullopt, ceil<milliseconds>(settled_at - now)};
    Due ended{std::move(held_), milliseconds{0}};
    held_.reset();
    return ended;
  }

 private:
  std::mutex mutex_;
  std::optional<Item> held_;
  Clock::time_point first_{};
  Clock::time_point last_{};
};

using RevealBurst = Burst<std::filesystem::path>;

}  // namespace kit::core
