/*
 * Turns the events of a platform loop into an ordered run: set-up, ready, exit request, exit. The
 * platform calls begin() first, start() as the loop's first work and finish() once it has ended.
 * Three fields carry the state between calls: exiting_ stops a second exit request,
 * exit_delivered_ a second exit event, and status_ goes to the quit callback.
 */
#include "lifecycle.h"

#include <exception>
#include <optional>
#include <utility>

#include "platform.h"
#include "runtime.h"

namespace kit {

Lifecycle::Lifecycle(const std::shared_ptr<Runtime>& runtime, Quit quit)
    : runtime_(*runtime), shared_(runtime), quit_(std::move(quit)) {}

AppHandle Lifecycle::handle() const {
  return AppHandle(shared_.lock());
}

void Lifecycle::deliver(const RunEvent& event) const {
  runtime_.deliver(handle(), handler_ != nullptr ? *handler_ : RunEventHandler{}, event);
}

void Lifecycle::begin(const RunEventHandler& handler) noexcept {
  // Only the address is kept, so the handler must outlive the run until end() clears it.
  handler_ = &handler;
}

void Lifecycle::end() noexcept {
  handler_ = nullptr;
}

void Lifecycle::quit() noexcept {
  try {
    if (quit_) quit_(status_);
  } catch (...) {
    // nothrow-boundary: the platform's loop must still end
  }
}

void Lifecycle::setup_failed(std::optional<Error> error) noexcept {
  runtime_.setup_failure = std::move(error);
  // Set before quit(), which passes status_ on.
  status_ = platform::setup_failure_status;
  exiting_ = true;
  quit();
}

void Lifecycle::start() noexcept {
  try {
    if (runtime_.setup) {
      if (auto done = runtime_.setup(handle()); !done) {
        setup_failed(std::move(done.error()));
        return;
      }
    }
    deliver(RunEvent{RunEventKind::ready, {}, {}});
  } catch (const std::exception& e) {
    // An exception leaving the ready delivery also lands here and counts as a failed set-up.
    setup_failed(Error{Errc::setup_failed, e.what()});
  } catch (...) {
    setup_failed(std::nullopt);  // nothing to say why
  }
}

void Lifecycle::request_exit() noexcept {
  if (exiting_) return;
  // Set before delivery, so a handler that requests an exit again returns at once.
  exiting_ = true;
  try {
    deliver(RunEvent{RunEventKind::exit_requested, {}, {}});
  } catch (...) {
    // nothrow-boundary: the loop ends all the same
  }
  quit();
}

void Lifecycle::end_now() noexcept {
  if (!exiting_) {
    exiting_ = true;
    try {
      deliver(RunEvent{RunEventKind::exit_requested, {}, {}});
    } catch (...) {
      // nothrow-boundary: the exit comes all the same
    }
  }
  (void)finish();
  quit();
}

int Lifecycle::finish() noexcept {
  exiting_ = true;
  if (status_ == 0 && !exit_delivered_) {
    exit_delivered_ = true;
    try {
      deliver(RunEvent{RunEventKind::exit, {}, {}});
    } catch (...) {
      // nothrow-boundary: the status is still the run's
    }
  }
  return status_;
}

}  // namespace kit
