/*
 * Admits a URL only when, after expired entries are dropped under the lock, the window has room
 * and holds no equal URL; refused attempts are not recorded.
 */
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

}  // namespace kit::core
