// The window shell's interface: everything the application may use of it.
//
// The application builds an `App` with a `Builder` (plugins in order, managed state by type, a
// set-up step, the application context), then hands the main thread to `App::run`. From then on
// it reaches the running application through cloneable `AppHandle`s: windows by label, managed
// state by type, the path resolver and the plugins. No platform header is included here; the
// platform folders implement the few entry points declared in kit/src/platform.h.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "kit/core/access.h"
#include "kit/core/assets.h"
#include "kit/core/semver.h"
#include "kit/core/url.h"

namespace kit {

enum class Errc : std::uint8_t {
  build_failed,        // the application could not be built (a plugin's set-up failed, ...)
  setup_failed,        // the application's set-up step failed
  no_display,          // the windowing system is not reachable
  window_failed,       // a window or its web view could not be created
  window_exists,       // a window with that label exists already
  window_gone,         // the window no longer exists
  not_on_loop,         // the operation must run on the event-loop thread
  path_unavailable,    // a directory of the path resolver cannot be determined
  spawn_failed,        // a child process could not be started
  io_failed,           // reading or writing failed
  invalid_argument,    // the caller's input has the wrong shape
  thread_failed,       // a thread could not be started
  navigation_refused,  // the window's navigation handler refused the address
  web_engine_missing,  // the web engine the windows need is not installed
  handoff_failed,      // the running instance did not take a later start's hand-off
  no_sandbox,          // the web engine's sandbox cannot start on this system
};

struct Error {
  Errc code;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(Errc code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

// ---------------------------------------------------------------------------------------------
// Application context: compiled-in configuration, embedded assets, icon, package metadata and
// page-permission data. Built once before the application, read-only afterwards.

struct Identity {
  std::string product_name;
  std::string version;  // the version text as configured
  std::string identifier;
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  bool freeze_prototype = false;
  bool local_file_access = false;
  std::vector<std::string> local_file_scope;
  std::vector<std::string> capabilities;
};

struct PackageInfo {
  std::string name;
  core::SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct BundleSettings {
  std::string frontend_dir;
  std::vector<std::string> icon_files;
  std::vector<std::string> external_binaries;
  std::vector<std::string> resources;
};

struct Context {
  Identity identity;
  SecuritySettings security;
  bool page_global_api = false;
  bool tray_icon = false;
  BundleSettings bundle;
  core::AssetTable assets;
  // Name of the default window icon in the desktop's icon theme; empty for none.
  std::string default_icon_name;
  PackageInfo package;
  core::AccessTable access;
  // Where users write when the product does not work; named when it cannot start.
  std::string support_address;
};

// Runs `fn` on a new thread with the given stack size and waits for it to finish.
[[nodiscard]] Result<void> run_on_thread(std::size_t stack_bytes, const std::function<void()>& fn);

// ---------------------------------------------------------------------------------------------
// The asset origin: where the web view serves the embedded pages. A scheme of the shell's own
// where the web view lets the shell serve one ("qel://localhost"); elsewhere an http host that
// only the shell serves and no request on the network can reach ("http://qel.localhost").

struct AssetOrigin {
  std::string_view scheme;
  std::string_view host;
};

[[nodiscard]] AssetOrigin asset_origin();

// The address of an embedded page ("index.html" -> "qel://localhost/index.html").
[[nodiscard]] std::string asset_url(std::string_view path);

// ---------------------------------------------------------------------------------------------
// Windows

struct LogicalSize {
  int width = 0;
  int height = 0;
};

class AppHandle;
class Runtime;

// A download is about to start. The handler may replace the destination the web view proposes
// (always an absolute path); when it has reserved that file itself (created it empty so that no
// other download takes the name), it sets `overwrite` so the web view may write over it.
struct DownloadRequested {
  std::string url;
  std::filesystem::path destination;
  bool overwrite = false;
};

// A download has stopped: `path` is set only when it completed, and then `success` is true.
// `destination` is where it was being saved, whatever the outcome (empty when unknown).
struct DownloadFinished {
  std::string url;
  std::optional<std::filesystem::path> path;
  bool success = false;
  std::filesystem::path destination{};
};

using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;

// Asked before every top-level navigation of a window's web view, the ones the shell starts
// itself included (creation, Window::navigate), and for every redirect. The target reaches it
// parsed; a target that does not parse is refused without asking. False cancels the navigation.
using NavigationHandler = std::function<bool(const core::Url& target)>;

// The addresses a window's top-level page may show, described so that the web view can enforce
// them inside the engine too, where a top-level load outside them (a redirect's included) is
// stopped before its request leaves: an address whose scheme is one of `schemes` (with any host
// or none), or one whose scheme is one of `host_schemes` (special schemes such as http, written
// "scheme://host") and whose host is one of `hosts`, on any port. Compared as exact strings with
// the parsed address's scheme and hostname (IPv6 in brackets).
struct NavigationScope {
  std::vector<std::string> schemes;
  std::vector<std::string> host_schemes;
  std::vector<std::string> hosts;

  [[nodiscard]] bool allows(const core::Url& target) const;
};

// Called when a download is requested (false cancels it) and when it has finished (the answer
// is ignored). The web view shows no download interface of its own.
using DownloadHandler = std::function<bool(DownloadEvent& event)>;

// A colour in sRGB, 8 bits a channel, opaque.
struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  friend bool operator==(const Colour&, const Colour&) = default;
};

struct WindowConfig {
  std::string label;
  // Path of an embedded page at the asset origin ("index.html"), or an absolute URL.
  std::string url;
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = true;
  // What the window shows wherever its page has not painted: from the first frame after the
  // window is mapped until the page's own, and behind a page that leaves its background clear.
  // None keeps the system's (a light one on most desktops), which flashes before a dark page.
  std::optional<Colour> background;
  // Absent handlers allow every navigation and keep the web view's proposed destination.
  NavigationHandler on_navigation;
  // What `on_navigation` allows, for the web view to enforce as well; it must allow nothing the
  // handler refuses. Without it, a navigation the handler refuses is refused in nested frames too
  // wherever the web view cannot tell which frame navigates.
  std::optional<NavigationScope> navigation_scope;
  DownloadHandler on_download;
  // When the process that renders the page ends on its own (a crash, the system's memory limit),
  // the page is loaded again; when that happens again within core::content_crash_window, the
  // window shows this address instead (none: it loads the page again every time).
  std::string crash_page_url;
  // When a load of a page on the window's own web addresses fails at the network level (nothing
  // listens yet, the connection is reset), it is tried again as core::load_retry_delays say;
  // when the tries are spent the window shows this address (none: the engine's error page).
  // Honoured by the Linux shell.
  std::string failed_load_page_url;
  // New-window requests (window.open, target=_blank, middle or Ctrl/Shift clicks on links) are
  // always refused: no window opens and nothing is handed on.
  //
  // Files dropped on a window always reach the page's own drop handlers: the shell raises no
  // drop events of its own.
};

// A window of the running application, found by its label. Requests may be made from any
// thread: off the event-loop thread they are posted to it and report only that they were posted.
// Posted requests are coalesced, not queued: one of a kind still waiting for the loop takes the
// later one's place (a navigation the later address), so a caller asking in a tight loop costs
// the loop one request of each kind per turn.
class Window {
 public:
  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] Result<void> navigate(std::string_view url) const;
  [[nodiscard]] Result<void> unminimize() const;
  [[nodiscard]] Result<void> show() const;
  [[nodiscard]] Result<void> set_focus() const;

 private:
  friend class AppHandle;
  Window(std::shared_ptr<Runtime> runtime, std::string label)
      : runtime_(std::move(runtime)), label_(std::move(label)) {}
  std::shared_ptr<Runtime> runtime_;
  std::string label_;
};

// ---------------------------------------------------------------------------------------------
// Run events

enum class RunEventKind : std::uint8_t {
  ready,           // the event loop has started and the set-up step has run
  exit_requested,  // the last window has closed; the loop is about to end
  exit,            // the loop has ended; delivered exactly once, last
  window_event,    // something happened to a window (focus, close request, destroyed, ...)
};

struct RunEvent {
  RunEventKind kind;
  std::string window_label;  // for window events
  std::string detail;        // for window events: "close-requested", "destroyed", ...
};

// ---------------------------------------------------------------------------------------------
// Managed state and the application handle

// Paths the platform knows for this application and user.
class PathResolver {
 public:
  [[nodiscard]] Result<std::filesystem::path> resource_dir() const;
  [[nodiscard]] Result<std::filesystem::path> app_data_dir() const;
  [[nodiscard]] Result<std::filesystem::path> download_dir() const;

 private:
  friend class AppHandle;
  explicit PathResolver(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}
  std::shared_ptr<Runtime> runtime_;
};

class Plugin;

class AppHandle {
 public:
  [[nodiscard]] const Context& context() const;
  [[nodiscard]] PathResolver path() const { return PathResolver(runtime_); }

  // Windows: creation on the event-loop thread only; lookup from anywhere.
  [[nodiscard]] Result<Window> create_window(const WindowConfig& config) const;
  [[nodiscard]] std::optional<Window> get_window(std::string_view label) const;

  // Managed state, one value per type.
  template <class T>
  [[nodiscard]] T* try_state() const {
    return static_cast<T*>(find_state(std::type_index(typeid(T))));
  }
  template <class T>
  [[nodiscard]] T& state() const {
    return *try_state<T>();
  }

  // Plugins, looked up by their type.
  template <class P>
  [[nodiscard]] P* plugin() const {
    for (Plugin* p : plugins()) {
      if (auto* typed = dynamic_cast<P*>(p)) return typed;
    }
    return nullptr;
  }

  // Runs `fn` on the event-loop thread (at once when already there).
  void run_on_loop(std::function<void()> fn) const;
  [[nodiscard]] bool on_loop_thread() const;

  explicit AppHandle(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}
  [[nodiscard]] const std::shared_ptr<Runtime>& runtime() const { return runtime_; }

 private:
  [[nodiscard]] void* find_state(std::type_index type) const;
  [[nodiscard]] std::vector<Plugin*> plugins() const;
  std::shared_ptr<Runtime> runtime_;
};

// A plugin is set up while the application is built, in the order of registration, and sees
// every run event before the application's handler does.
class Plugin {
 public:
  Plugin() = default;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  virtual ~Plugin() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  [[nodiscard]] virtual Result<void> setup(const AppHandle& app) = 0;
  virtual void on_event(const AppHandle& /*app*/, const RunEvent& /*event*/) {}
};

using SetupStep = std::function<Result<void>(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

class App {
 public:
  [[nodiscard]] AppHandle handle() const { return AppHandle(runtime_); }
  // Starts the event loop on the calling thread, calls the set-up step once the loop runs, and
  // calls `handler` for every run event. Ends the process when the loop is over.
  //
  // On Linux, SIGTERM, SIGHUP and SIGINT close every window as a user would, which ends the
  // loop with the exit event; the process then ends by that same signal rather than with a
  // status. A signal ignored when the program started stays ignored.
  //
  // On Windows, the end of the user's session (WM_ENDSESSION) delivers exit_requested and the
  // exit event before the message is answered, since Windows ends the process then.
  //
  // A failed set-up step is reported as report_startup_failure does (below), once the loop and
  // its windows are gone, and ends with status 101.
  [[noreturn]] void run(RunEventHandler handler);
  // The same, but returns the exit status instead of ending the process (for tests).
  [[nodiscard]] int run_and_return(RunEventHandler handler);

 private:
  friend class Builder;
  explicit App(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}
  std::shared_ptr<Runtime> runtime_;
};

class Builder {
 public:
  Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder();

  Builder& plugin(std::unique_ptr<Plugin> plugin);

  // Registers one value of type T, constructed in place; the shell keeps it for the
  // application's whole life.
  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    auto value = std::make_shared<T>(std::forward<Args>(args)...);
    add_state(std::type_index(typeid(T)), std::shared_ptr<void>(value, value.get()));
    return *this;
  }

  Builder& setup(SetupStep step);

  // Sets the plugins up in order; a second instance of the program may end inside.
  [[nodiscard]] Result<App> build(Context context);

 private:
  void add_state(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<Runtime> runtime_;
};

// A failure that ends the program before it could be used.
struct StartupFailure {
  std::string product;          // the product's name, which the notice names and is titled by
  std::string support_address;  // where the user can write
  Errc cause = Errc::setup_failed;
  std::string line;    // the line for standard error
  std::string detail;  // what went wrong, for the notice's details; `line` when empty
};

// Reports `failure`: its line goes to standard error, and where no terminal shows it (Linux:
// standard error is not a terminal; Windows: always, as a windowed program has none) a native
// error dialog titled with the product's name says that the product couldn't start, why in one
// short sentence, and what the user can do (where the web engine is missing, it offers to open
// its download page); this waits for the user to close it. Without a display, the line alone.
// While the dialog is open, SIGTERM, SIGHUP and SIGINT end the program by that signal, as they
// do while it runs (Linux).
void report_startup_failure(const StartupFailure& failure);

}  // namespace kit
