#include "kit/task.h"

#include <thread>

namespace kit {

Result<void> spawn_task(std::function<void()> task) {
  try {
    std::thread([task = std::move(task)]() noexcept {
      try {
        task();
      } catch (...) {
        // nothrow-boundary: a thread or loop body must not end the process
      }
    }).detach();
  } catch (...) {
    return fail(Errc::thread_failed, "cannot start a task thread");
  }
  return {};
}

}  // namespace kit
