// What the child-process plugin's platform parts share (kit/src/process_common.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

#include "kit/process.h"
#include "kit/task.h"

namespace kit::detail {

// What an event holds in memory while it waits, for the event channel's budget.
[[nodiscard]] std::size_t event_weight(const ProcessEvent& event);

// How long the output still in the pipes is read after the child has ended. A process that the
// child started may hold the pipes open for as long as it lives; the child's end is reported
// after this at the latest, and what comes later is dropped.
inline constexpr std::chrono::milliseconds output_drain_after_exit{500};

// Keeps the child's end the last event of its stream: the readers send through it, and once
// `end` has sent the termination (or the waiter's error) nothing more passes.
class EventGate {
 public:
  // Sends `event` unless the end has been sent; false when it was dropped.
  bool send(Channel<ProcessEvent>& events, ProcessEvent event);
  // Sends `last`, then closes the channel.
  void end(Channel<ProcessEvent>& events, ProcessEvent last);

 private:
  std::mutex mutex_;
  bool ended_ = false;
};

}  // namespace kit::detail
