// The portable part of a running application: context, plugins, managed state, window labels.
#pragma once

#include <mutex>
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

class Runtime {
 public:
  Context context;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state;
  SetupStep setup;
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

  // Plugins first, in registration order, then the application's handler.
  void deliver(const AppHandle& app, const RunEventHandler& handler, const RunEvent& event) const;

 private:
  mutable std::mutex labels_mutex_;
  std::set<std::string> labels_;
};

}  // namespace kit
