/*
 * Hands out load_retry_delays in order for repeated failures of one URL; a different URL, or
 * running out, restarts the count.
 */
#include "kit/core/load_retry.h"

namespace kit::core {

std::optional<std::chrono::milliseconds> LoadRetries::failed(std::string_view url) {
  if (url != url_) {
    url_ = url;
    tries_ = 0;
  }
  if (tries_ == load_retry_delays.size()) {
    reset();
    return std::nullopt;
  }
  return load_retry_delays.at(tries_++);
}

void LoadRetries::reset() {
  url_.clear();
  tries_ = 0;
}

}  // namespace kit::core
