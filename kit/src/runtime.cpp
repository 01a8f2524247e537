/*
 * Ties the public handles to one shared Runtime and passes their work to the platform layer.
 * Builder fills the Runtime, sets up the plugins and then opens the loop; App runs it and reports
 * a failed set-up step once it is over. AppHandle and Window share that Runtime and look windows
 * up by label, so a handle may outlive its window. Window requests act at once on the loop thread;
 * from other threads they wait in PendingRequests for one posted callback.
 */
#include "runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "startup_notice.h"

namespace kit {

namespace {

// What a failed set-up step's report starts with.
constexpr std::string_view setup_failure_prefix =
    "error while running the application: set-up failed: ";

}  // namespace

void Runtime::deliver(const AppHandle& app, const RunEventHandler& handler,
                      const RunEvent& event) const {
  for (const auto& plugin : plugins) {
    try {
      plugin->on_event(app, event);
    } catch (...) {
      // nothrow-boundary: a failing plugin must not keep the event from the others
    }
  }
  if (handler) {
    try {
      handler(app, event);
    } catch (...) {
      // nothrow-boundary: the handler runs inside the event loop, which must go on
    }
  }
}

void report_startup_failure(const StartupFailure& failure) {
  const std::string text = failure.line + "\n";
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  // Flushed before the dialog, which may wait for the user: the line is out even if a signal ends
  // the process meanwhile.
  std::fflush(stderr);
  platform::show_startup_failure(startup_notice(failure, platform::web_engine()));
}

void end_after_failed_handoff(const Context& context, std::string_view why) {
  const std::string& product = context.identity.product_name;
  // The detail stays empty, so the notice shows the whole line under its details instead.
  report_startup_failure(
      StartupFailure{product,
                     context.support_address,
                     Errc::handoff_failed,
                     product + " couldn't reach its running window: " + std::string(why),
                     {}});
  platform::end_process(platform::setup_failure_status);
}

void report_unguarded(const Identity& identity, std::string_view why) {
  const std::string line =
      identity.product_name + " runs without a single-instance guard: " + std::string(why) + "\n";
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

bool navigation_allowed(const NavigationHandler& handler, std::string_view target) {
  const auto url = core::parse_url(target);
  if (!url) return false;
  if (!handler) return true;
  try {
    return handler(*url);
  } catch (...) {
    return false;  // a policy that cannot answer does not let the page go anywhere
  }
}

bool NavigationScope::allows(const core::Url& target) const {
  const auto listed = [](const std::vector<std::string>& list, std::string_view value) {
    return std::ranges::find(list, value) != list.end();
  };
  const auto scheme = target.scheme();
  if (listed(schemes, scheme)) return true;
  return listed(host_schemes, scheme) && target.has_host() && listed(hosts, target.hostname());
}

// Leading slashes go because the separator is added below: "/app/a.html" and "app/a.html" give the
// same address, and an empty path gives the origin's root. The rest of the path is appended as it
// is, with no escaping.
std::string asset_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const AssetOrigin origin = asset_origin();
  std::string url(origin.scheme);
  url += "://";
  url += origin.host;
  url += '/';
  url += path;
  return url;
}

bool PendingRequests::add(std::string_view label, platform::WindowRequest kind,
                          std::string_view url) {
  const std::scoped_lock lock(mutex_);
  const auto same = std::ranges::find_if(
      waiting_, [&](const Request& r) { return r.kind == kind && r.label == label; });
  // A repeated request keeps its first place. Navigate to A, show, navigate to B leaves two
  // entries: navigate to B, then show. The other kinds carry an empty address, so repeating them
  // changes nothing.
  if (same != waiting_.end()) {
    same->url.assign(url);
  } else {
    waiting_.push_back(Request{std::string(label), kind, std::string(url)});
  }
  // True for the first request since the last `take`; later ones get false, since the callback
  // already asked for will find them too.
  return !std::exchange(posted_, true);
}

std::vector<PendingRequests::Request> PendingRequests::take() {
  const std::scoped_lock lock(mutex_);
  // Cleared under the same lock that empties the list. A request from another thread is therefore
  // either part of this batch or makes `add` ask for a new callback; none is left waiting without
  // one.
  posted_ = false;
  return std::exchange(waiting_, {});
}

// --- Builder ----------------------------------------------------------------------------------

Builder::Builder() : runtime_(std::make_shared<Runtime>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  runtime_->plugins.push_back(std::move(plugin));
  return *this;
}

void Builder::add_state(std::type_index type, std::shared_ptr<void> value) {
  // One value per type: adding a second of the same type replaces the first.
  runtime_->state.insert_or_assign(type, std::move(value));
}

Builder& Builder::setup(SetupStep step) {
  runtime_->setup = std::move(step);
  return *this;
}

Result<App> Builder::build(Context context) {
  // Stored before the plugins' set-up, which can read it through the handle. The loop is opened
  // after them, so `runtime_->loop` is still null while they set up.
  runtime_->context = std::move(context);
  const AppHandle handle(runtime_);
  for (const auto& plugin : runtime_->plugins) {
    if (auto done = plugin->setup(handle); !done) {
      // A plugin's own error code gives way to build_failed and only its message is kept; an error
      // from `platform::open` below is passed on unchanged. The first failure ends the build, and
      // the plugins after it are not set up.
      return fail(Errc::build_failed, "plugin " + std::string(plugin->name()) +
                                          " failed to set up: " + done.error().message);
    }
  }
  auto loop = platform::open(runtime_);
  if (!loop) return std::unexpected(loop.error());
  runtime_->loop = std::move(*loop);
  return App(runtime_);
}

// --- App --------------------------------------------------------------------------------------

void App::run(RunEventHandler handler) {
  const int status = run_and_return(std::move(handler));
  platform::end_process(status);
}

void report_setup_failure(const Runtime& runtime) {
  if (!runtime.setup_failure) return;
  const auto& failure = *runtime.setup_failure;
  const Context& context = runtime.context;
  // The line carries the prefix and the detail doesn't: for the message "no disk", standard error
  // gets the prefix followed by "no disk", while the dialog's details show "no disk" alone.
  report_startup_failure(
      StartupFailure{context.identity.product_name, context.support_address, failure.code,
                     std::string(setup_failure_prefix) + failure.message, failure.message});
}

int App::run_and_return(RunEventHandler handler) {
  // The loop gets a reference to the handler; the by-value parameter here keeps it alive until the
  // run is over.
  const int status = platform::run(*runtime_, handler);
  const auto& failure = runtime_->setup_failure;
  if (status == platform::setup_failure_status && failure && !failure->message.empty()) {
    report_setup_failure(*runtime_);
  }
  return status;
}

// --- AppHandle --------------------------------------------------------------------------------

const Context& AppHandle::context() const {
  return runtime_->context;
}

Result<Window> AppHandle::create_window(const WindowConfig& config) const {
  // Checked first: with creation bound to one thread, no other thread can create a window between
  // the label check and the creation.
  if (!platform::on_loop_thread(*runtime_)) {
    return fail(Errc::not_on_loop, "windows are created on the event-loop thread");
  }
  if (runtime_->has_label(config.label)) {
    return fail(Errc::window_exists, "a window labelled \"" + config.label + "\" exists already");
  }
  if (auto created = platform::create_window(*runtime_, config); !created) {
    return std::unexpected(created.error());
  }
  return Window(runtime_, config.label);
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!runtime_->has_label(label)) return std::nullopt;
  return Window(runtime_, std::string(label));
}

void* AppHandle::find_state(std::type_index type) const {
  // The pointer is borrowed from the Runtime and has lost its type: the caller must cast it to the
  // very type it asked for.
  const auto it = runtime_->state.find(type);
  return it == runtime_->state.end() ? nullptr : it->second.get();
}

std::vector<Plugin*> AppHandle::plugins() const {
  std::vector<Plugin*> out;
  out.reserve(runtime_->plugins.size());
  for (const auto& plugin : runtime_->plugins) out.push_back(plugin.get());
  return out;
}

// On the loop thread `fn` has run when this returns, and what it throws reaches the caller. From
// another thread it is handed to the loop, and the caller learns nothing of how it went.
void AppHandle::run_on_loop(std::function<void()> fn) const {
  if (platform::on_loop_thread(*runtime_)) {
    fn();
  } else {
    platform::post(*runtime_, std::move(fn));
  }
}

bool AppHandle::on_loop_thread() const {
  return platform::on_loop_thread(*runtime_);
}

// --- Window -----------------------------------------------------------------------------------

namespace {

Result<void> request(const std::shared_ptr<Runtime>& runtime, const std::string& label,
                     platform::WindowRequest what, std::string_view url) {
  // Off the loop thread this is the one error a caller can get: success then means that the
  // request waits, not that it was carried out. The window may still go before the callback runs,
  // and that result is dropped.
  if (!runtime->has_label(label)) {
    return fail(Errc::window_gone, "no window labelled \"" + label + "\"");
  }
  // Acts without looking at `pending`, so a request made here can overtake one that another thread
  // made earlier.
  if (platform::on_loop_thread(*runtime)) {
    return platform::window_request(*runtime, label, what, url);
  }
  if (runtime->pending.add(label, what, url)) {
    // The captured pointer keeps the Runtime alive until the callback has run. `take` hands over
    // the batch and releases the lock before the first request is carried out, so a navigation
    // handler called from here doesn't block threads that add requests.
    platform::post(*runtime, [runtime] {
      for (const auto& waiting : runtime->pending.take()) {
        (void)platform::window_request(*runtime, waiting.label, waiting.kind, waiting.url);
      }
    });
  }
  return {};
}

}  // namespace

Result<void> Window::navigate(std::string_view url) const {
  return request(runtime_, label_, platform::WindowRequest::navigate, url);
}
Result<void> Window::unminimize() const {
  return request(runtime_, label_, platform::WindowRequest::unminimize, {});
}
Result<void> Window::show() const {
  return request(runtime_, label_, platform::WindowRequest::show, {});
}
Result<void> Window::set_focus() const {
  return request(runtime_, label_, platform::WindowRequest::focus, {});
}

// --- Paths ------------------------------------------------------------------------------------

Result<std::filesystem::path> PathResolver::resource_dir() const {
  return platform::resource_dir();
}
Result<std::filesystem::path> PathResolver::app_data_dir() const {
  return platform::app_data_dir(runtime_->context.identity);
}
Result<std::filesystem::path> PathResolver::download_dir() const {
  return platform::download_dir();
}

}  // namespace kit
