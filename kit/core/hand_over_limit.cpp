#include "kit/core/hand_over_limit.h"

#include <algorithm>

namespace kit::core {

bool HandOverLimit::admit(std::string_view url, Clock::time_point now) {
  const std::scoped_lock lock(mutex_);
  std::erase_if(recent_, [&](const Recent& r) { return now - r.at >= hand_over_window; });
  if (recent_.size() >= max_hand_overs_per_window) return false;
  if (std::ranges::any_of(recent_, [&](const Recent& r) { return r.url == url; })) return false;
  recent_.push_back(Recent{now, std::string(url)});
  return true;
}

bool RevealBurst::hold(std::filesystem::path item, Clock::time_point now) {
  const std::scoped_lock lock(mutex_);
  const bool first = !held_.has_value();
  if (first) first_ = now;
  held_ = std::move(item);
  last_ = now;
  return first;
}

RevealBurst::Due RevealBurst::due(Clock::time_point now) {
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

}  // namespace kit::core
