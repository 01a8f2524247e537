// The portable part of a running application: context, plugins, managed state, window labels.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "kit/kit.h"
#include "platform.h"

namespace kit {

// Whether a window with `handler` may show `target`: an address that does not parse never
// reaches the handler and is refused; no handler allows everything. A handler that throws
// refuses.
[[nodiscard]] bool navigation_allowed(const NavigationHandler& handler, std::string_view target);

class Runtime;

// Reports the set-up failure that `runtime` holds (Runtime::setup_failure) as
// report_startup_failure does, once the loop is done with it.
void report_setup_failure(const Runtime& runtime);

// A later start whose hand-off the running instance did not take: reports it as a start-up
// failure ("<product> couldn't reach its running window: <why>" on standard error, and the
// dialog where no terminal shows that) and ends with the set-up failure status, as the start
// has shown the user nothing else.
[[noreturn]] void end_after_failed_handoff(const Context& context, std::string_view why);

// A start that runs without the single-instance guard, so that a later start opens a window of
// its own beside this one: says so in one line on standard error ("<product> runs without a
// single-instance guard: <why>").
void report_unguarded(const Identity& identity, std::string_view why);

// Window requests that other threads make, waiting for the event loop. A backend can ask far
// faster than the loop acts, so requests are coalesced, never queued: per window at most one of
// each kind waits (a later navigation replaces the waiting address: the latest wins), and one
// posted callback carries out all that waits, in the order the kinds were first asked for.
class PendingRequests {
 public:
  struct Request {
    std::string label;
    platform::WindowRequest kind;
    std::string url;
  };

  // Records the request; true when the caller has to post a callback that calls `take`.
  [[nodiscard]] bool add(std::string_view label, platform::WindowRequest kind,
                         std::string_view url);
  // Everything waiting; the next `add` asks for a new callback.
  [[nodiscard]] std::vector<Request> take();

 private:
  std::mutex mutex_;
  std::vector<Request> waiting_;  // at most one per window and kind
  bool posted_ = false;
};

class Runtime {
 public:
  Context context;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state;
  SetupStep setup;
  // Why the set-up step failed, as the run's lifecycle caught it; reported once the loop is over.
  std::optional<Error> setup_failure;
  platform::LoopPtr loop;

  // Labels of the windows that exist, readable from any thread.
  void add_label(const std::string& label) {
    const std::scoped_lock lock(labels_mutex_);
    labels_.insert(label);
  }
  void remove_label(const std::string& label) {
    const std::scoped_lock lock(labels_mutex_);
    labels_.erase(label);
  }
  [[nodiscard]] bool has_label(std::string_view label) const {
    const std::scoped_lock lock(labels_mutex_);
    return labels_.contains(std::string(label));
  }

  // Window requests made off the event-loop thread, waiting for it (see below).
  PendingRequests pending;

  // The launcher's activation token of the later start whose hand-off is being delivered
  // (event-loop thread only): the platform hands it to the desktop with the next focus request,
  // once, so that the desktop lets the window take the focus.
  std::string activation_token;

  // Plugins first, in registration order, then the application's handler.
  void deliver(const AppHandle& app, const RunEventHandler& handler, const RunEvent& event) const;

 private:
  mutable std::mutex labels_mutex_;
  std::set<std::string> labels_;
};

}  // namespace kit
