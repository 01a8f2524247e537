// The child-process plugin's parts that are the same on every system; each platform's
// process.cpp starts and talks to the processes.
#include "process_common.h"

#include <utility>
#include <variant>

namespace kit {

namespace detail {

std::size_t event_weight(const ProcessEvent& event) {
  std::size_t bytes = 0;
  if (const auto* lines = std::get_if<OutputLines>(&event)) bytes = lines->bytes().size();
  if (const auto* piece = std::get_if<ErrorOutput>(&event)) bytes = piece->bytes.size();
  return bytes + process_event_overhead;
}

bool EventGate::send(Channel<ProcessEvent>& events, ProcessEvent event) {
  // Held while a full channel makes the sender wait: the end then waits for it, and stays last.
  const std::scoped_lock lock(mutex_);
  return !ended_ && events.send(std::move(event));
}

void EventGate::end(Channel<ProcessEvent>& events, ProcessEvent last) {
  {
    const std::scoped_lock lock(mutex_);
    ended_ = true;
  }
  (void)events.send(std::move(last));
  events.close();
}

}  // namespace detail

Child::Child(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close_input();
    state_ = std::move(other.state_);
  }
  return *this;
}
Child::~Child() {
  close_input();
}

Result<void> ChildProcesses::setup(const AppHandle& /*app*/) {
  return {};
}

}  // namespace kit
