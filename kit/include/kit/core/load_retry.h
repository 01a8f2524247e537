// What a window does when a load of one of its local pages fails at the network level (nothing
// listens on the port yet, the connection is reset): the load is tried again a few times, a
// little later each time, about two seconds in all, and when the last try fails too the window
// shows its stopped page: never the engine's error page or an empty window.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core/page_behaviour.h"

namespace kit::core {

// The waits before each try again are the behaviour table's load_retry_delays.

class LoadRetries {
 public:
  // A load of `url` failed: how long to wait before trying it again, or nothing when its tries
  // are spent (the window then shows its stopped page, and a later failure counts anew). A
  // failure of another address than the last one's starts its own count.
  [[nodiscard]] std::optional<std::chrono::milliseconds> failed(std::string_view url);

  // A page has loaded, or the window went elsewhere: the next failure counts anew.
  void reset();

 private:
  std::string url_;
  std::size_t tries_ = 0;
};

}  // namespace kit::core
