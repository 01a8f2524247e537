// Linux implementation of the window shell on GTK 4 and WebKitGTK 6.0.
//
// How it works: `open` initialises GTK on the main thread (plain gtk_init with a GMainLoop,
// which starts faster than GtkApplication under a session bus) and registers the asset scheme
// on WebKit's default web context. `run` schedules the set-up step as the loop's first idle
// callback, then runs the loop. Each window is a GtkWindow holding one WebKitWebView; the
// windows are kept by label and touched only on the loop thread. When the last window has been
// destroyed the loop ends and the exit event is delivered. Other threads reach the loop through
// g_main_context_invoke. Every C callback is a noexcept trampoline that catches everything.
//
// SIGTERM (a desktop's logout), SIGHUP (a closed terminal) and SIGINT (Ctrl+C) close every
// window, which ends the loop as the user's closing the last one does. They arrive through
// GLib's signal sources: the signal only wakes the loop, and the work happens there. Once the
// exit event has been handled, the process ends by that same signal, as the POSIX convention
// for a program that cleans up on a signal has it, so that its parent learns why it ended (a
// shell script stops on Ctrl+C). A signal that the program was started with ignored (nohup, a
// background job) stays ignored. The sources stay in place to the end, so a further signal
// changes nothing.
//
// A fatal error that a library reports through GLib's log (g_error, or a critical made fatal)
// would end the process at once, in the middle of the loop: WebKit reports so a web process that
// ends while it is being started, for instance when its sandbox cannot start. The program's own
// log writer sees it first: on the loop thread it ends the run there as an exit does (the exit
// event, so the backend is told to quit and its stop report is written), shows the failure as a
// failed set-up step is shown, and ends the process with the set-up failure status. The windows
// are hidden and left as they are, since the library that failed may own them. A fatal error on
// another thread is handed to the loop thread, and its own thread waits.
#include <gdk/wayland/gdkwayland.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <pthread.h>
#include <webkit/webkit.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../src/lifecycle.h"
#include "../src/platform.h"
#include "../src/runtime.h"
#include "own_variables.h"
#include "page_behaviour.h"
#include "page_dialogs.h"
#include "web_sandbox.h"
#include "webview.h"

namespace kit::platform {

namespace {

constexpr std::string_view exe_link = "/proc/self/exe";
constexpr std::string_view icon_subdir = "icons";
constexpr std::string_view default_download_subdir = "Downloads";
constexpr std::string_view dri_dir = "/dev/dri";
constexpr std::string_view render_node_prefix = "renderD";
constexpr std::string_view renderer_variable = "GSK_RENDERER";
constexpr std::string_view cairo_renderer = "cairo";
// A frame of the cairo renderer is a few MiB (about 19 MiB for the main window at scale 2); the
// mmap threshold stays within glibc's own ceiling, and the heap keeps about two such frames.
constexpr int frame_mmap_threshold = 32 << 20;
constexpr int frame_trim_threshold = 64 << 20;
// The window's own background, for its style context alone.
constexpr const char* window_css = "window { background-color: #%02x%02x%02x; }";
constexpr std::size_t window_css_size = 64;

// The signals that end the application from outside, as closing its window does.
constexpr std::array<int, 3> ending_signals = {SIGTERM, SIGHUP, SIGINT};

// What the failure's report says after the set-up failure's prefix, with the library's message.
constexpr std::string_view fatal_error_reason = "a library it runs on failed: ";
// How much of that message the report keeps.
constexpr std::size_t fatal_message_limit = 240;
// How long a thread that hit a fatal error waits for the loop thread to take it over before it
// lets GLib end the process.
constexpr std::chrono::seconds fatal_handover_wait{10};
constexpr std::chrono::milliseconds fatal_handover_step{10};

struct WindowEntry {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

}  // namespace

class Loop {
 public:
  explicit Loop(const std::shared_ptr<Runtime>& runtime)
      : runtime_(*runtime),
        thread_(std::this_thread::get_id()),
        lifecycle_(runtime, [this](int /*status*/) { g_main_loop_quit(main_loop_); }) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    if (main_loop_ != nullptr) g_main_loop_unref(main_loop_);
  }

  Runtime& runtime_;
  std::thread::id thread_;
  GMainLoop* main_loop_ = nullptr;
  Lifecycle lifecycle_;
  std::map<std::string, WindowEntry, std::less<>> windows_;
  int ending_signal_ = 0;  // the signal that ended the loop, if one did
  // Set once the loop thread has taken over a fatal error; read by any thread.
  std::atomic<bool> failing_{false};

  [[nodiscard]] AppHandle handle() const { return lifecycle_.handle(); }
  void deliver(const RunEvent& event) const { lifecycle_.deliver(event); }
  void window_destroyed(const std::string& label) noexcept;
  void signalled(int signal) noexcept;
  // A library reported a fatal error with `message`: ends the process (on the loop thread), or
  // returns once the loop thread has not taken it over in time.
  void failed_fatally(std::string_view message) noexcept;

 private:
  [[noreturn]] void end_after_fatal_error(std::string_view message);
};

void LoopDeleter::operator()(Loop* loop) const noexcept {
  delete loop;
}

namespace {

struct CloseData {
  Loop* loop;
  std::string label;
};

void on_window_destroy(GtkWidget* /*widget*/, gpointer data) noexcept {
  auto* close = static_cast<CloseData*>(data);
  try {
    close->loop->window_destroyed(close->label);
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
}

// The page is asked first (its beforeunload, and the leave question when it wants one); the
// window goes once it may, found again by its label then, as it may be gone by another way.
gboolean on_close_request(GtkWindow* /*window*/, gpointer data) noexcept {
  auto* close = static_cast<CloseData*>(data);
  try {
    close->loop->deliver(RunEvent{RunEventKind::window_event, close->label, "close-requested"});
    const auto it = close->loop->windows_.find(close->label);
    if (it == close->loop->windows_.end()) return FALSE;
    request_close(it->second.view, [loop = close->loop, label = close->label] {
      const auto still = loop->windows_.find(label);
      if (still != loop->windows_.end()) gtk_window_destroy(still->second.window);
    });
    return TRUE;
  } catch (...) {
    return FALSE;  // GTK destroys the window
  }
}

gboolean start_trampoline(gpointer data) noexcept {
  static_cast<Loop*>(data)->lifecycle_.start();
  return G_SOURCE_REMOVE;
}

struct SignalWatch {
  Loop* loop;
  int signal;
};

gboolean signal_trampoline(gpointer data) noexcept {
  const auto* watch = static_cast<SignalWatch*>(data);
  watch->loop->signalled(watch->signal);
  return G_SOURCE_CONTINUE;  // GLib's handler stays: a second signal finds it, not the default
}

bool ignored_at_start(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void watch_ending_signals(Loop& loop) {
  for (const int signal : ending_signals) {
    if (ignored_at_start(signal)) continue;
    g_unix_signal_add_full(G_PRIORITY_DEFAULT, signal, signal_trampoline,
                           new SignalWatch{&loop, signal},
                           [](gpointer data) noexcept { delete static_cast<SignalWatch*>(data); });
  }
}

// Ends the process by `signal` with its default action, which for these signals is to terminate.
[[noreturn]] void end_by_signal(int signal) {
  (void)std::fflush(nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  (void)sigaction(signal, &default_action, nullptr);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, signal);
  (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)std::raise(signal);
  std::_Exit(128 + signal);  // not reached: the default action has ended the process
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(exe_link, ec);
  if (ec) return {};
  return exe.parent_path();
}

// Without a GPU render node, GL can only be Mesa's software rasteriser, on which GTK's GL
// renderer costs start-up time (shader compilation when the window is realized) and about 65 MiB
// of the window process's memory for nothing: the window's only content is the web view. GTK's
// cairo renderer is chosen then, before GTK initialises, unless the environment already names
// one. The choice is the window's alone: the backend and other children the kit starts do not
// inherit it (WebKit's own processes, started by WebKit, do, and draw no GTK widgets).
void prefer_cairo_without_gpu() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dri_dir, ec)) {
    if (entry.path().filename().string().starts_with(render_node_prefix)) return;
  }
  set_own_variable(std::string(renderer_variable), std::string(cairo_renderer));
}

// GTK's cairo renderer draws every frame of a changing web view into a new buffer the size of
// the view (the view's texture read back into memory). glibc hands a freed block that large
// back to the system, so the next frame faults in fresh zeroed pages: while the splash page
// animates, that is about half of the window's time per frame, and a navigation started then
// waits behind the frame. Kept in the heap, the buffer of one frame serves the next. Only this
// process's heap is tuned: WebKit's processes and the backend are programs of their own.
void keep_frame_buffers() {
  const char* renderer = std::getenv(std::string(renderer_variable).c_str());
  if (renderer == nullptr || std::string_view(renderer) != cairo_renderer) return;
  (void)mallopt(M_MMAP_THRESHOLD, frame_mmap_threshold);
  (void)mallopt(M_TRIM_THRESHOLD, frame_trim_threshold);
}

}  // namespace

void Loop::window_destroyed(const std::string& label) noexcept {
  try {
    windows_.erase(label);
    runtime_.remove_label(label);
    deliver(RunEvent{RunEventKind::window_event, label, "destroyed"});
    if (windows_.empty()) lifecycle_.request_exit();
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
}

// As if the user closed every window: the last one's destruction ends the loop.
void Loop::signalled(int signal) noexcept {
  try {
    if (lifecycle_.exiting() || ending_signal_ != 0 || failing_.load()) return;
    ending_signal_ = signal;
    std::vector<GtkWindow*> open;
    for (const auto& [label, entry] : windows_) open.push_back(entry.window);
    for (GtkWindow* window : open) gtk_window_destroy(window);
    lifecycle_.request_exit();  // where no window was open
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
}

void Loop::failed_fatally(std::string_view message) noexcept {
  try {
    if (std::this_thread::get_id() == thread_) {
      // A fatal error while the program already ends this way: nothing is left to save.
      if (failing_.exchange(true)) std::_Exit(setup_failure_status);
      end_after_fatal_error(message);
    }
    auto held = std::make_shared<std::string>(message);
    post(runtime_, [this, held] { failed_fatally(*held); });
    const auto until = std::chrono::steady_clock::now() + fatal_handover_wait;
    while (!failing_.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(fatal_handover_step);
    }
    if (!failing_.load()) return;
    for (;;) pause();  // the loop thread ends the process
  } catch (...) {
    // nothrow-boundary: GLib ends the process as it would have
  }
}

void Loop::end_after_fatal_error(std::string_view message) {
  // From now on a signal changes nothing (failing_ is set).
  const bool was_ending = lifecycle_.exiting();
  for (const auto& [label, entry] : windows_) {
    // Requests from other threads find no window, and the view starts no page process again.
    runtime_.remove_label(label);
    retire_web_view(entry.view);
    gtk_widget_set_visible(GTK_WIDGET(entry.window), FALSE);
  }
  lifecycle_.end_now();  // exit_requested and exit, each once: the backend hears "quit"
  if (ending_signal_ != 0) end_by_signal(ending_signal_);
  int status = lifecycle_.status();
  if (!was_ending) {
    runtime_.setup_failure =
        Error{Errc::window_failed, std::string(fatal_error_reason) +
                                       std::string(message.substr(0, fatal_message_limit))};
    report_setup_failure(runtime_);
    status = setup_failure_status;
  }
  (void)std::fflush(nullptr);
  // Not std::exit: the library that failed would run its exit handlers in the state it failed in.
  std::_Exit(status);
}

namespace {

// The loop that runs, for the log writer; null outside `run`.
std::atomic<Loop*> running_loop{nullptr};

// The message of a structured log entry.
std::string_view log_message(const GLogField* fields, gsize count) {
  for (gsize i = 0; i < count; ++i) {
    if (std::string_view(fields[i].key) == "MESSAGE" && fields[i].value != nullptr) {
      return fields[i].length < 0 ? std::string_view(static_cast<const char*>(fields[i].value))
                                  : std::string_view(static_cast<const char*>(fields[i].value),
                                                     static_cast<std::size_t>(fields[i].length));
    }
  }
  return {};
}

// Every log entry of the process passes here. Entries that are not fatal go to GLib's own writer;
// a fatal one is written to standard error as GLib writes it, then ends the run (Loop above).
// When this returns for a fatal entry, GLib ends the process as before.
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count,
                           gpointer /*data*/) noexcept {
  if ((level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) == 0) {
    return g_log_writer_default(level, fields, count, nullptr);
  }
  (void)g_log_writer_standard_streams(level, fields, count, nullptr);
  if (Loop* loop = running_loop.load()) loop->failed_fatally(log_message(fields, count));
  return G_LOG_WRITER_HANDLED;
}

// GLib takes one writer per process, for good.
void write_log_here() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_log, nullptr, nullptr); });
}

}  // namespace

// Opening the display makes GTK prepare OpenGL (gdk_display_prepare_gl), which loads Mesa's
// driver. The driver keeps a block from a one-time set-up of its own and drops it when it is
// unloaded at exit, when LeakSanitizer can no longer name the library the block came from, so no
// suppression can match it: in sanitizer builds what the display's opening allocates is left
// out of the leak check. Nothing of ours runs inside it.
bool open_display() noexcept {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
  const bool opened = gtk_init_check() != FALSE;
  __lsan_enable();
  return opened;
#else
  return gtk_init_check() != FALSE;
#endif
}

Result<LoopPtr> open(const std::shared_ptr<Runtime>& shared) {
  Runtime& runtime = *shared;
  // Before any window: where WebKit's sandbox cannot start, WebKit ends the program at its first
  // page with nothing the user could read.
  if (auto refused = core::sandbox_refusal(probe_web_sandbox())) {
    return fail(Errc::no_sandbox, std::move(*refused));
  }
  prefer_cairo_without_gpu();
  keep_frame_buffers();
  // Desktops match a window to its desktop entry by this name (X11's WM_CLASS, Wayland's app id);
  // GTK leaves it empty unless it is set, and the entry is named after the identifier.
  if (!runtime.context.identity.identifier.empty()) {
    g_set_prgname(runtime.context.identity.identifier.c_str());
  }
  write_log_here();
  if (!open_display()) {
    return fail(Errc::no_display, "cannot open a display (no X11 or Wayland display reachable)");
  }
  LoopPtr loop(new Loop(shared));
  loop->main_loop_ = g_main_loop_new(nullptr, FALSE);

  register_asset_scheme(webkit_web_context_get_default(), runtime.context.assets);

  if (!runtime.context.default_icon_name.empty()) {
    // A build tree or an unpacked bundle keeps its icons beside the executable.
    const auto icons = executable_dir() / icon_subdir;
    std::error_code ec;
    if (std::filesystem::is_directory(icons, ec)) {
      gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(gdk_display_get_default()),
                                     icons.c_str());
    }
    gtk_window_set_default_icon_name(runtime.context.default_icon_name.c_str());
  }
  return loop;
}

int run(Runtime& runtime, const RunEventHandler& handler) {
  Loop& loop = *runtime.loop;
  loop.lifecycle_.begin(handler);
  watch_ending_signals(loop);
  g_idle_add_full(G_PRIORITY_HIGH, start_trampoline, &loop, nullptr);
  running_loop.store(&loop);
  g_main_loop_run(loop.main_loop_);

  const int status = loop.lifecycle_.finish();
  // Whatever windows remain go away with the loop.
  while (!loop.windows_.empty()) {
    GtkWindow* window = loop.windows_.begin()->second.window;
    gtk_window_destroy(window);  // the destroy handler erases the entry
  }
  loop.lifecycle_.end();
  running_loop.store(nullptr);
  if (loop.ending_signal_ != 0) end_by_signal(loop.ending_signal_);
  return status;
}

namespace {

// Gives `window` a first size whose content, `view`, is `inner`. GTK's default size is the
// window's size without the shadow but with a title bar that GTK draws itself (client-side
// decorations, as on most Wayland desktops), so that bar is measured and added: the window is
// realized, which settles the decorations, and measured with the content asking for `inner`.
// Where the desktop draws the title bar, nothing is added.
void set_content_size(GtkWindow* window, GtkWidget* view, const LogicalSize& inner) {
  gtk_widget_realize(GTK_WIDGET(window));
  gtk_widget_set_size_request(view, inner.width, inner.height);
  int width = 0;
  int height = 0;
  gtk_widget_measure(GTK_WIDGET(window), GTK_ORIENTATION_HORIZONTAL, -1, &width, nullptr, nullptr,
                     nullptr);
  gtk_widget_measure(GTK_WIDGET(window), GTK_ORIENTATION_VERTICAL, width, &height, nullptr, nullptr,
                     nullptr);
  gtk_widget_set_size_request(view, -1, -1);
  gtk_window_set_default_size(window, inner.width + std::max(0, width - inner.width),
                              inner.height + std::max(0, height - inner.height));
}

// The colour shows from the window's first frame on: the window's own background (the theme's,
// light in most, otherwise) and the web view's, which it draws until the page's first frame and
// under the page wherever the page paints nothing.
void paint_background(GtkWindow* window, WebKitWebView* view, Colour colour) {
  constexpr double channel_max = 255.0;
  const GdkRGBA rgba{static_cast<float>(colour.red / channel_max),
                     static_cast<float>(colour.green / channel_max),
                     static_cast<float>(colour.blue / channel_max), 1.0F};
  webkit_web_view_set_background_color(view, &rgba);
  std::array<char, window_css_size> css{};
  std::snprintf(css.data(), css.size(), window_css, colour.red, colour.green, colour.blue);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.data(), -1);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                 GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// Where the page's zoom is kept: in the web view's profile folder among the user's data.
std::filesystem::path zoom_file(const Runtime& runtime) {
  const auto& identifier = runtime.context.identity.identifier;
  if (identifier.empty()) return {};
  return std::filesystem::path(g_get_user_data_dir()) / identifier /
         core::page_behaviour.storage.profile_folder_name / core::zoom_file_name;
}

}  // namespace

Result<void> create_window(Runtime& runtime, const WindowConfig& config) {
  Loop& loop = *runtime.loop;
  auto view = create_web_view(runtime, config, loop.handle().plugin<Opener>());
  if (!view) return std::unexpected(view.error());

  GtkWidget* window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorated ? TRUE : FALSE);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(*view));
  attach_page_behaviour(GTK_WINDOW(window), *view, zoom_file(runtime));
  if (config.background) paint_background(GTK_WINDOW(window), *view, *config.background);
  set_content_size(GTK_WINDOW(window), GTK_WIDGET(*view), config.inner_size);
  if (config.min_inner_size) {
    // The content's size request becomes the window's minimum size hint, title bar added.
    gtk_widget_set_size_request(GTK_WIDGET(*view), config.min_inner_size->width,
                                config.min_inner_size->height);
  }

  auto* close = new CloseData{&loop, config.label};
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(on_window_destroy), close,
      [](gpointer data, GClosure*) noexcept { delete static_cast<CloseData*>(data); },
      GConnectFlags{});
  g_signal_connect(window, "close-request", G_CALLBACK(on_close_request), close);

  loop.windows_[config.label] = WindowEntry{GTK_WINDOW(window), *view};
  runtime.add_label(config.label);

  // Start loading before the window is presented: the web process starts while GTK realizes.
  // The first address passes the navigation handler like any other; a refused one leaves the
  // window blank.
  const std::string url =
      config.url.find(':') == std::string::npos ? asset_url(config.url) : config.url;
  if (navigation_allowed(config.on_navigation, url)) navigate_view(*view, url);

  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  if (config.visible) {
    if (config.focused) {
      gtk_window_present(GTK_WINDOW(window));
    } else {
      gtk_widget_set_visible(window, TRUE);
    }
  }
  return {};
}

Result<void> window_request(Runtime& runtime, std::string_view label, WindowRequest request,
                            std::string_view url) {
  Loop& loop = *runtime.loop;
  const auto it = loop.windows_.find(label);
  if (it == loop.windows_.end()) {
    return fail(Errc::window_gone, "no window labelled \"" + std::string(label) + "\"");
  }
  GtkWindow* window = it->second.window;
  switch (request) {
    case WindowRequest::navigate: {
      const std::string target(url);
      if (!navigation_allowed(navigation_handler_of(it->second.view), target)) {
        return fail(Errc::navigation_refused, "the window does not go to " + target);
      }
      navigate_view(it->second.view, target);
      return {};
    }
    case WindowRequest::unminimize:
      gtk_window_unminimize(window);
      return {};
    case WindowRequest::show:
      gtk_widget_set_visible(GTK_WIDGET(window), TRUE);
      return {};
    case WindowRequest::focus:
      // A later start's token, set before presenting, is what lets the desktop give the focus
      // and completes the launcher's startup notification. On Wayland GTK activates a window
      // with its display's token (xdg-activation), which a window's own startup id does not
      // reach once the window is mapped; on X11 the window's id becomes _NET_STARTUP_ID.
      if (!runtime.activation_token.empty()) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        if (GDK_IS_WAYLAND_DISPLAY(display)) {
          gdk_wayland_display_set_startup_notification_id(display,
                                                          runtime.activation_token.c_str());
        } else {
          gtk_window_set_startup_id(window, runtime.activation_token.c_str());
        }
        runtime.activation_token.clear();
      }
      gtk_window_present(window);
      return {};
  }
  return fail(Errc::invalid_argument, "unknown window request");
}

namespace {

struct Posted {
  std::function<void()> fn;
};

gboolean posted_trampoline(gpointer data) noexcept {
  auto* posted = static_cast<Posted*>(data);
  try {
    posted->fn();
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
  return G_SOURCE_REMOVE;
}

void posted_free(gpointer data) noexcept {
  delete static_cast<Posted*>(data);
}

}  // namespace

void post(Runtime& /*runtime*/, std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, posted_trampoline,
                             new Posted{std::move(fn)}, posted_free);
}

bool on_loop_thread(const Runtime& runtime) {
  return runtime.loop && runtime.loop->thread_ == std::this_thread::get_id();
}

namespace {

// The dialog's own loop, and what ended it.
struct DialogWait {
  GMainLoop* loop = nullptr;
  int response = GTK_RESPONSE_NONE;
  int signal = 0;
};

constexpr int open_offer_response = 1;

void startup_failure_answered(GtkDialog* /*dialog*/, int response, gpointer data) noexcept {
  auto* wait = static_cast<DialogWait*>(data);
  wait->response = response;
  g_main_loop_quit(wait->loop);
}

struct DialogSignal {
  DialogWait* wait;
  int signal;
};

gboolean dialog_signal_trampoline(gpointer data) noexcept {
  const auto* watch = static_cast<DialogSignal*>(data);
  if (watch->wait->signal == 0) watch->wait->signal = watch->signal;
  g_main_loop_quit(watch->wait->loop);
  return G_SOURCE_CONTINUE;  // a second signal finds GLib's handler, not the default
}

}  // namespace

// A message dialog with a main loop of its own, which ends when the user closes the dialog in
// any way (its buttons, Return, Escape, the window manager's close), or on one of the signals
// that end the running program: the dialog goes, and the process ends by that signal as it
// would have while running.
void show_startup_failure(const StartupNotice& notice) {
  // A terminal shows standard error already; without a display nothing more can be shown.
  if (isatty(STDERR_FILENO) != 0) return;
  if (gtk_is_initialized() == FALSE) {
    // Opening a display a second time after it failed once is not worth the try.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return;
    if (!open_display()) return;
  }
  if (gdk_display_get_default() == nullptr) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_NONE, "%s", notice.headline.c_str());
  std::string body = notice.body;
  if (notice.offer) {
    body += "\n\n" + notice.offer->question;
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Open the download page", open_offer_response);
  }
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Close", GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(dialog), notice.title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);

  DialogWait wait{g_main_loop_new(nullptr, FALSE)};
  std::vector<guint> watches;
  for (const int signal : ending_signals) {
    if (ignored_at_start(signal)) continue;
    watches.push_back(g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signal, dialog_signal_trampoline, new DialogSignal{&wait, signal},
        [](gpointer data) noexcept { delete static_cast<DialogSignal*>(data); }));
  }
  g_signal_connect(dialog, "response", G_CALLBACK(startup_failure_answered), &wait);
  gtk_window_present(GTK_WINDOW(dialog));
  g_main_loop_run(wait.loop);
  gtk_window_destroy(GTK_WINDOW(dialog));
  g_main_loop_unref(wait.loop);
  for (const guint watch : watches) g_source_remove(watch);
  if (wait.signal != 0) end_by_signal(wait.signal);
  if (wait.response == open_offer_response && notice.offer) {
    (void)g_app_info_launch_default_for_uri(notice.offer->url.c_str(), nullptr, nullptr);
  }
}

WebEngine web_engine() {
  // A dependency of the package: installed with the program.
  return WebEngine{"WebKitGTK web engine", {}};
}

void end_process(int status) {
  std::exit(status);
}

Result<std::filesystem::path> resource_dir() {
  auto dir = executable_dir();
  if (dir.empty()) return fail(Errc::path_unavailable, "cannot determine the executable's path");
  return dir;
}

Result<std::filesystem::path> app_data_dir(const Identity& identity) {
  const char* data_home = g_get_user_data_dir();
  if (data_home == nullptr || *data_home == '\0') {
    return fail(Errc::path_unavailable, "cannot determine the user's data directory");
  }
  return std::filesystem::path(data_home) / identity.identifier;
}

// The XDG download folder (user-dirs.dirs). GLib knows none when the user's configuration names
// none; the folder xdg-user-dirs would have made, "Downloads" in the home folder, serves then.
// The folder is made when missing, so that a download can land in it.
namespace {

// The folder, created where it is missing; false when it is not a folder and cannot be one.
bool usable_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return !ec && std::filesystem::is_directory(dir, ec);
}

}  // namespace

// The user's configured Downloads folder; where none is configured, or what is configured is
// not a folder (a file, a link to nowhere), the usual one in the home folder.
Result<std::filesystem::path> download_dir() {
  const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (configured != nullptr && *configured != '\0' && usable_folder(configured)) {
    return std::filesystem::path(configured);
  }
  const char* home = g_get_home_dir();
  if (home == nullptr || *home != '/') {
    return fail(Errc::path_unavailable, "the user has no home folder");
  }
  const auto dir = std::filesystem::path(home) / default_download_subdir;
  if (!usable_folder(dir)) {
    return fail(Errc::path_unavailable, "the download folder " + dir.string() + " is not usable");
  }
  return dir;
}

}  // namespace kit::platform

namespace kit {

namespace {

struct ThreadJob {
  const std::function<void()>* fn;
};

void* thread_trampoline(void* data) noexcept {
  try {
    (*static_cast<ThreadJob*>(data)->fn)();
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
  return nullptr;
}

}  // namespace

Result<void> run_on_thread(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail(Errc::thread_failed, "pthread_attr_init failed");
  const bool stack_ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  ThreadJob job{&fn};
  pthread_t thread{};
  const bool started = stack_ok && pthread_create(&thread, &attr, thread_trampoline, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return fail(Errc::thread_failed, "cannot start the thread");
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace kit
