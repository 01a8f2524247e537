// What the platforms' openers share: the hand-over limit and the held reveal, driven by a timer
// of the platform's event loop (kit/src/opener_common.cpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "kit/core/hand_over_limit.h"

namespace kit::detail {

class HandOvers : public std::enable_shared_from_this<HandOvers> {
 public:
  // Calls a function once after a delay, on the event loop.
  using Later = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  // Shows an item in the file manager now; nobody is left to hear how that went.
  using Show = std::function<void(const std::filesystem::path&)>;

  [[nodiscard]] static std::shared_ptr<HandOvers> make(Later later, Show show);

  // True when `href` may be handed over now.
  [[nodiscard]] bool admit(std::string_view href);

  // Holds `item` (absolute) as the one to show once the burst it belongs to has settled.
  void reveal(std::filesystem::path item);

 private:
  HandOvers(Later later, Show show) : later_(std::move(later)), show_(std::move(show)) {}
  void check_after(std::chrono::milliseconds delay);
  void check();

  Later later_;
  Show show_;
  core::HandOverLimit limit_;
  core::RevealBurst burst_;
};

}  // namespace kit::detail
