// The run of an application, as every platform's event loop carries it out. No platform header.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "kit/kit.h"

namespace kit {

// What happens between the loop's start and its end, and in which order: the set-up step is the
// loop's first work, then `ready`; a set-up step that fails or throws ends the loop with the
// set-up failure status, keeps why for the report, and no run event follows it; the exit is
// requested once (`exit_requested`), and the `exit` event comes once, after that and only after
// a set-up that held. The platform says how its loop ends (`quit`), which windows it has and
// when the last of them is gone.
class Lifecycle {
 public:
  // Ends the platform's loop; the status is what the run ends with.
  using Quit = std::function<void(int status)>;

  Lifecycle(const std::shared_ptr<Runtime>& runtime, Quit quit);

  // The loop is about to run: its run events go to `handler`, after the plugins'.
  void begin(const RunEventHandler& handler) noexcept;
  // The loop's first work.
  void start() noexcept;
  // Every window is gone, or the program is asked to end with none open: `exit_requested`, then
  // the loop ends. Once; nothing after a failed set-up.
  void request_exit() noexcept;
  // The platform is ended as soon as it answers (the end of a Windows session): `exit_requested`
  // and `exit` now, each once, then the loop ends.
  void end_now() noexcept;
  // The loop has ended: `exit` unless it came already or the set-up failed. The run's status.
  [[nodiscard]] int finish() noexcept;
  // The loop and its windows are gone: no more run events.
  void end() noexcept;

  // Whether the run is ending (an exit was requested or the set-up failed).
  [[nodiscard]] bool exiting() const noexcept { return exiting_; }
  [[nodiscard]] int status() const noexcept { return status_; }

  [[nodiscard]] AppHandle handle() const;
  // A run event of the platform's (a window's), to the plugins and then the handler.
  void deliver(const RunEvent& event) const;

 private:
  void setup_failed(std::optional<Error> error) noexcept;
  void quit() noexcept;

  Runtime& runtime_;
  std::weak_ptr<Runtime> shared_;  // the App owns the runtime; handles share it
  Quit quit_;
  const RunEventHandler* handler_ = nullptr;
  int status_ = 0;
  bool exiting_ = false;
  bool exit_delivered_ = false;
};

}  // namespace kit
