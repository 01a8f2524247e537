// What the platforms' openers share: the hand-over limit, the held reveal and the held notice,
// driven by a timer of the platform's event loop (kit/src/opener_common.cpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kit/core/hand_over_limit.h"

namespace kit::detail {

// The longest text of a notice, in bytes: a line or two, far below what any desktop shows.
inline constexpr std::size_t max_notice_bytes = 1024;

class HandOvers : public std::enable_shared_from_this<HandOvers> {
 public:
  // Calls a function once after a delay, on the event loop.
  using Later = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  // Shows an item in the file manager now; nobody is left to hear how that went.
  using Show = std::function<void(const std::filesystem::path&)>;
  // Tells the user a notice's text now, in place of the one told before; nobody hears how.
  using Tell = std::function<void(const std::string&)>;

  [[nodiscard]] static std::shared_ptr<HandOvers> make(Later later, Show show, Tell tell);

  // True when `href` may be handed over now.
  [[nodiscard]] bool admit(std::string_view href);

  // Holds `item` (absolute) as the one to show once the burst it belongs to has settled.
  void reveal(std::filesystem::path item);

  // Holds `text` as the notice to tell once the burst it belongs to has settled: of notices that
  // come together (a page's many failed downloads), the user is told one, the last. The text is
  // made valid UTF-8 and cut to `max_notice_bytes`, whole characters only.
  void notify(std::string_view text);

 private:
  HandOvers(Later later, Show show, Tell tell)
      : later_(std::move(later)), show_(std::move(show)), tell_(std::move(tell)) {}
  // `check` once `delay` has passed; the timer keeps this alive until it has fired.
  void after(std::chrono::milliseconds delay, void (HandOvers::*check)());
  void check_reveal();
  void check_notice();

  Later later_;
  Show show_;
  Tell tell_;
  core::HandOverLimit limit_;
  core::RevealBurst reveals_;
  core::Burst<std::string> notices_;
};

}  // namespace kit::detail
