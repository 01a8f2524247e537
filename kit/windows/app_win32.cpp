// Windows implementation of the window shell's event loop and windows, on plain Win32.
//
// How it works: `open` registers the window class and creates a message-only window
// (HWND_MESSAGE) on the main thread. `post` appends the function to a queue under a lock and,
// when the queue was empty, posts one wake-up message to that window; its window procedure
// runs the whole queue, so a burst of posts costs one message. `run` posts the set-up step as
// the first work item and runs GetMessageW until WM_QUIT. Each window of the application is a
// top-level window of the shell's class, kept by label and touched on the loop thread only,
// with its WebView2 web view filling the client area (webview.h). A window is created hidden
// and shown once its web view exists; when the web view cannot be made, the window goes away
// unseen and the creation fails. When the last window has been destroyed, exit_requested is
// delivered, the loop ends and the exit event follows; the end of the user's session
// (WM_ENDSESSION) delivers both at once, since Windows ends the process when the message has
// been answered. Sizes are logical: the process is per-monitor DPI aware (its
// manifest says so), so they are scaled by the DPI of the window's monitor. Every window
// procedure is a noexcept trampoline that catches everything.
#include <ole2.h>
#include <process.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../src/lifecycle.h"
#include "../src/platform.h"
#include "../src/runtime.h"
#include "app_win32.h"
#include "icon.h"
#include "webview.h"
#include "win32.h"

namespace kit::platform {

namespace {

constexpr wchar_t window_class[] = L"QelKitWindow";
constexpr wchar_t message_class[] = L"QelKitMessages";
// The message that makes the message-only window run the posted work.
constexpr UINT wake_message = WM_APP + 1;
// GetMessageW failures in a row after which the loop pauses before asking again, and how long.
constexpr int failed_gets_before_pause = 8;
constexpr DWORD failed_get_pause_ms = 10;
// Logical sizes are in units of 1/96 inch.
constexpr int base_dpi = USER_DEFAULT_SCREEN_DPI;
constexpr DWORD window_style = WS_OVERLAPPEDWINDOW;
constexpr DWORD fixed_window_style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD undecorated_style = WS_POPUP;

struct WindowEntry {
  Loop* loop = nullptr;
  HWND hwnd = nullptr;
  HBRUSH background = nullptr;  // the loop's, for the window's background colour
  WindowConfig config;          // what it was made from; its web view, again if it must be
  WebViewPtr view;
};

LRESULT CALLBACK window_trampoline(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
LRESULT CALLBACK message_trampoline(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept;

int scale(int logical, UINT dpi) {
  return MulDiv(logical, static_cast<int>(dpi), base_dpi);
}

}  // namespace

class Loop {
 public:
  explicit Loop(const std::shared_ptr<Runtime>& runtime)
      : runtime_(*runtime),
        thread_(std::this_thread::get_id()),
        lifecycle_(runtime, [](int status) { PostQuitMessage(status); }) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    if (messages_ != nullptr) DestroyWindow(messages_);
    if (icon_ != nullptr) DestroyIcon(icon_);
  }

  Runtime& runtime_;
  std::thread::id thread_;
  Lifecycle lifecycle_;
  HWND messages_ = nullptr;
  HICON icon_ = nullptr;
  // One brush a background colour, kept for the process's life: the window class may hold it.
  std::map<COLORREF, HBRUSH> brushes_;
  WebViewEnvironmentPtr environment_;
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows_;

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;

  [[nodiscard]] AppHandle handle() const { return lifecycle_.handle(); }
  void deliver(const RunEvent& event) const { lifecycle_.deliver(event); }
  [[nodiscard]] HBRUSH brush_for(Colour colour) {
    const COLORREF rgb = RGB(colour.red, colour.green, colour.blue);
    auto& brush = brushes_[rgb];
    if (brush == nullptr) brush = CreateSolidBrush(rgb);
    return brush;
  }
  void run_posted() noexcept;
  void wake_if_pending() noexcept;
  void window_destroyed(const std::string& label) noexcept;
  LRESULT window_message(WindowEntry& entry, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
};

void LoopDeleter::operator()(Loop* loop) const noexcept {
  delete loop;
}

namespace {

LRESULT CALLBACK window_trampoline(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* entry = static_cast<WindowEntry*>(create->lpCreateParams);
    entry->hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(entry));
  }
  auto* entry = reinterpret_cast<WindowEntry*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (entry == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  return entry->loop->window_message(*entry, message, wparam, lparam);
}

LRESULT CALLBACK message_trampoline(HWND hwnd, UINT message, WPARAM wparam,
                                    LPARAM lparam) noexcept {
  if (message == wake_message) {
    auto* loop = reinterpret_cast<Loop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (loop != nullptr) loop->run_posted();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

void Loop::run_posted() noexcept {
  // A web view being created pumps messages while it waits: the work waits for it to finish.
  if (creation_pending()) return;
  std::deque<std::function<void()>> work;
  try {
    const std::scoped_lock lock(queue_mutex_);
    work.swap(queue_);
  } catch (...) {
    return;
  }
  for (auto& fn : work) {
    try {
      fn();
    } catch (...) {
      // nothrow-boundary: posted work must not end the loop
    }
  }
}

void Loop::wake_if_pending() noexcept {
  bool pending = false;
  try {
    const std::scoped_lock lock(queue_mutex_);
    pending = !queue_.empty();
  } catch (...) {
    return;
  }
  if (pending) PostMessageW(messages_, wake_message, 0, 0);
}

void Loop::window_destroyed(const std::string& label) noexcept {
  try {
    windows_.erase(label);
    runtime_.remove_label(label);
    deliver(RunEvent{RunEventKind::window_event, label, "destroyed"});
    if (windows_.empty()) lifecycle_.request_exit();
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the system
  }
}

LRESULT Loop::window_message(WindowEntry& entry, UINT message, WPARAM wparam,
                             LPARAM lparam) noexcept {
  try {
    switch (message) {
      case WM_CLOSE:
        deliver(RunEvent{RunEventKind::window_event, entry.config.label, "close-requested"});
        DestroyWindow(entry.hwnd);
        return 0;
      case WM_DESTROY:
        // The web view closes while its parent still exists.
        entry.view.reset();
        break;
      case WM_ERASEBKGND:
        // A window of another background than the one its class holds still gets its own.
        if (entry.background != nullptr) {
          RECT client{};
          GetClientRect(entry.hwnd, &client);
          FillRect(reinterpret_cast<HDC>(wparam), &client, entry.background);
          return 1;
        }
        break;
      case WM_SIZE:
        if (entry.view) fit_to_parent(*entry.view);
        break;
      case WM_MOVE:
        if (entry.view) parent_moved(*entry.view);
        break;
      case WM_SETFOCUS:
        if (entry.view) take_focus(*entry.view);
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // Windows ends the process once this is answered: the exit comes first.
        if (wparam != FALSE) lifecycle_.end_now();
        return 0;
      case WM_NCDESTROY: {
        // The entry goes with the erase: keep what is needed after it.
        const HWND hwnd = entry.hwnd;
        const std::string label = entry.config.label;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        set_fullscreen(hwnd, false);  // forgets what it had, for a later window of this handle
        window_destroyed(label);
        return DefWindowProcW(hwnd, message, wparam, lparam);
      }
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        const UINT dpi = GetDpiForWindow(entry.hwnd);
        const auto outer = [&](LogicalSize size) {
          RECT rect{0, 0, scale(size.width, dpi), scale(size.height, dpi)};
          AdjustWindowRectExForDpi(&rect, static_cast<DWORD>(GetWindowLongW(entry.hwnd, GWL_STYLE)),
                                   FALSE, 0, dpi);
          return POINT{rect.right - rect.left, rect.bottom - rect.top};
        };
        if (entry.config.min_inner_size) info->ptMinTrackSize = outer(*entry.config.min_inner_size);
        if (entry.config.max_inner_size) info->ptMaxTrackSize = outer(*entry.config.max_inner_size);
        return 0;
      }
      case WM_DPICHANGED: {
        // The system suggests the rectangle that keeps the logical size on the new monitor.
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(entry.hwnd, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      default:
        break;
    }
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the system
  }
  return DefWindowProcW(entry.hwnd, message, wparam, lparam);
}

Result<LoopPtr> open(const std::shared_ptr<Runtime>& shared) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  // WebView2 runs in the loop thread's single-threaded apartment; OLE's, so that drag and drop
  // into the web view works.
  if (const HRESULT ole = OleInitialize(nullptr); FAILED(ole)) {
    return fail(Errc::no_display,
                win32::error_text("cannot initialise OLE", static_cast<DWORD>(ole)));
  }
  LoopPtr loop(new Loop(shared));

  // The default window icon; a program without a usable one shows the system's.
  if (auto image = default_window_icon()) loop->icon_ = create_icon(*image);

  WNDCLASSEXW windows{};
  windows.cbSize = sizeof(windows);
  windows.lpfnWndProc = window_trampoline;
  windows.hInstance = instance;
  windows.hIcon = loop->icon_;
  windows.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windows.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windows.lpszClassName = window_class;
  if (RegisterClassExW(&windows) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return fail(Errc::no_display, win32::error_text("cannot register the window class"));
  }
  WNDCLASSEXW messages{};
  messages.cbSize = sizeof(messages);
  messages.lpfnWndProc = message_trampoline;
  messages.hInstance = instance;
  messages.lpszClassName = message_class;
  if (RegisterClassExW(&messages) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return fail(Errc::no_display, win32::error_text("cannot register the message window class"));
  }
  loop->messages_ = CreateWindowExW(0, message_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    instance, nullptr);
  if (loop->messages_ == nullptr) {
    return fail(Errc::no_display, win32::error_text("cannot create the message window"));
  }
  SetWindowLongPtrW(loop->messages_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(loop.get()));
  return loop;
}

int run(Runtime& runtime, const RunEventHandler& handler) {
  Loop& loop = *runtime.loop;
  loop.lifecycle_.begin(handler);
  post(runtime, [&loop] { loop.lifecycle_.start(); });

  MSG message{};
  int failures_in_a_row = 0;
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) break;  // WM_QUIT
    // -1 is an error, not the end: a message the system could not hand over (another process's
    // WM_COPYDATA too large to copy, for one) is lost, and the loop goes on. Errors that keep
    // coming are waited out rather than spun on.
    if (got == -1) {
      if (++failures_in_a_row > failed_gets_before_pause) Sleep(failed_get_pause_ms);
      continue;
    }
    failures_in_a_row = 0;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  const int status = loop.lifecycle_.finish();
  // Whatever windows remain go away with the loop.
  while (!loop.windows_.empty()) {
    const HWND hwnd = loop.windows_.begin()->second->hwnd;
    if (DestroyWindow(hwnd) == FALSE) loop.windows_.erase(loop.windows_.begin());
  }
  loop.environment_.reset();
  loop.lifecycle_.end();
  return status;
}

// The process ends without the C library's exit handlers. The threads that the application
// leaves detached may be ending at that moment, and MinGW-w64's POSIX threads can then
// deadlock: the handler that deletes the C++ runtime's key for thread-exit destructors
// (pthread_key_delete) and a thread running those destructors (_pthread_cleanup_dest) each wait
// for a lock the other holds. Nothing that must outlive the
// program waits in those handlers: the windows and web views are gone by now, and files are
// written as they go; only the C streams' buffers are flushed here.
void end_process(int status) {
  (void)std::fflush(nullptr);
  std::_Exit(status);
}

Result<void> create_window(Runtime& runtime, const WindowConfig& config) {
  Loop& loop = *runtime.loop;
  auto entry = std::make_unique<WindowEntry>();
  entry->loop = &loop;
  entry->config = config;

  DWORD style = config.resizable ? window_style : fixed_window_style;
  if (!config.decorated) style = undecorated_style;
  // The size is known in physical pixels only for a monitor: the system's DPI until the window
  // exists, then (still hidden) the DPI of the monitor it was placed on, and from then on
  // WM_DPICHANGED whenever it moves to another.
  const auto outer_size = [&](UINT dpi) {
    RECT rect{0, 0, scale(config.inner_size.width, dpi), scale(config.inner_size.height, dpi)};
    AdjustWindowRectExForDpi(&rect, style, FALSE, 0, dpi);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
  };
  const UINT system_dpi = GetDpiForSystem();
  const SIZE first_size = outer_size(system_dpi);

  // The data folder of the web views, and with the first window their environment.
  if (!loop.environment_) {
    auto data_dir = web_view_data_dir(runtime.context.identity);
    if (!data_dir) return std::unexpected(data_dir.error());
    auto environment = create_environment(*data_dir);
    loop.wake_if_pending();
    if (!environment) return std::unexpected(environment.error());
    loop.environment_ = std::move(*environment);
  }

  if (config.background) entry->background = loop.brush_for(*config.background);

  WindowEntry* raw = entry.get();
  loop.windows_[config.label] = std::move(entry);
  const HWND hwnd = CreateWindowExW(0, window_class, win32::to_wide(config.title).c_str(), style,
                                    CW_USEDEFAULT, CW_USEDEFAULT, first_size.cx, first_size.cy,
                                    nullptr, nullptr, GetModuleHandleW(nullptr), raw);
  if (hwnd == nullptr) {
    loop.windows_.erase(config.label);
    return fail(Errc::window_failed, win32::error_text("cannot create the window"));
  }
  // The class's brush is what the system fills the window with before anything has drawn in it
  // (the default is the system's window colour: white in the light theme). The window is not
  // shown yet.
  if (raw->background != nullptr) {
    SetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(raw->background));
  }
  // On a desk of mixed scaling the window may have been placed on a monitor of another DPI.
  if (const UINT window_dpi = GetDpiForWindow(hwnd); window_dpi != 0 && window_dpi != system_dpi) {
    const SIZE size = outer_size(window_dpi);
    SetWindowPos(hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  // The first address passes the navigation handler like any other.
  const std::string url =
      config.url.find(':') == std::string::npos ? asset_url(config.url) : config.url;
  auto view = create_web_view(*loop.environment_, runtime, hwnd, config, url);
  loop.wake_if_pending();
  if (!view) {
    // The window goes unseen and without the events of a closed one.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    DestroyWindow(hwnd);
    loop.windows_.erase(config.label);
    return std::unexpected(view.error());
  }
  raw->view = std::move(*view);
  runtime.add_label(config.label);

  if (config.visible) {
    int show = config.focused ? SW_SHOW : SW_SHOWNOACTIVATE;
    if (config.maximized) show = SW_SHOWMAXIMIZED;
    ShowWindow(hwnd, show);
    if (config.focused) SetForegroundWindow(hwnd);
  }
  return {};
}

namespace {

// What a window had before it went fullscreen, by window (event-loop thread only).
struct BeforeFullscreen {
  LONG_PTR style = 0;
  WINDOWPLACEMENT placement{};
};
std::map<HWND, BeforeFullscreen>& fullscreen_windows() {
  static std::map<HWND, BeforeFullscreen> windows;
  return windows;
}

}  // namespace

// The frame goes with the style (WS_OVERLAPPEDWINDOW's parts) and the window takes the monitor's
// whole rectangle; leaving gives back the style and the placement, maximised or not
// (https://learn.microsoft.com/windows/win32/api/winuser/nf-winuser-setwindowplacement). A
// style change takes effect with SWP_FRAMECHANGED
// (https://learn.microsoft.com/windows/win32/api/winuser/nf-winuser-setwindowlongptrw).
void set_fullscreen(HWND window, bool on) {
  auto& windows = fullscreen_windows();
  const auto found = windows.find(window);
  if (on) {
    if (found != windows.end()) return;
    BeforeFullscreen before;
    before.style = GetWindowLongPtrW(window, GWL_STYLE);
    before.placement.length = sizeof(WINDOWPLACEMENT);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(MONITORINFO);
    if (GetWindowPlacement(window, &before.placement) == FALSE ||
        GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor) == FALSE) {
      return;
    }
    windows.emplace(window, before);
    SetWindowLongPtrW(window, GWL_STYLE,
                      before.style & ~static_cast<LONG_PTR>(WS_OVERLAPPEDWINDOW));
    const RECT& area = monitor.rcMonitor;
    SetWindowPos(window, HWND_TOP, area.left, area.top, area.right - area.left,
                 area.bottom - area.top, SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
    return;
  }
  if (found == windows.end()) return;
  const BeforeFullscreen before = found->second;
  windows.erase(found);
  SetWindowLongPtrW(window, GWL_STYLE, before.style);
  SetWindowPlacement(window, &before.placement);
  SetWindowPos(window, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
}

void renew_web_view(Runtime& runtime, const std::string& label, const std::string& url,
                    const core::ContentCrashes& crashes) {
  Loop& loop = *runtime.loop;
  const auto found = loop.windows_.find(label);
  if (found == loop.windows_.end() || !loop.environment_) return;
  const HWND hwnd = found->second->hwnd;
  // The new page has no element in fullscreen.
  set_fullscreen(hwnd, false);
  // The old view is closed already; letting go of it releases its controller.
  found->second->view.reset();
  auto view =
      create_web_view(*loop.environment_, runtime, hwnd, found->second->config, url, crashes);
  loop.wake_if_pending();
  // The user may have closed the window while the new view was being made.
  const auto still = loop.windows_.find(label);
  if (still == loop.windows_.end() || still->second->hwnd != hwnd) return;
  if (!view) {
    // The window stays, painted in its background; closing it ends the program as ever.
    std::fprintf(stderr, "[qel] the window's web view could not be made again: %s\n",
                 view.error().message.c_str());
    return;
  }
  still->second->view = std::move(*view);
  if (GetForegroundWindow() == hwnd) take_focus(*still->second->view);
}

Result<void> window_request(Runtime& runtime, std::string_view label, WindowRequest request,
                            std::string_view url) {
  Loop& loop = *runtime.loop;
  const auto it = loop.windows_.find(label);
  if (it == loop.windows_.end()) {
    return fail(Errc::window_gone, "no window labelled \"" + std::string(label) + "\"");
  }
  WindowEntry& entry = *it->second;
  switch (request) {
    case WindowRequest::navigate: {
      const std::string target(url);
      if (!navigation_allowed(entry.config.on_navigation, target)) {
        return fail(Errc::navigation_refused, "the window does not go to " + target);
      }
      if (!entry.view) return fail(Errc::window_gone, "the window has no web view");
      return navigate(*entry.view, target);
    }
    case WindowRequest::unminimize:
      if (IsIconic(entry.hwnd) != FALSE) ShowWindow(entry.hwnd, SW_RESTORE);
      return {};
    case WindowRequest::show:
      ShowWindow(entry.hwnd, SW_SHOW);
      return {};
    case WindowRequest::focus:
      // Allowed while this process may take the foreground: it is the foreground process, or
      // the process that handed over to it called AllowSetForegroundWindow.
      if (SetForegroundWindow(entry.hwnd) == FALSE) {
        return fail(Errc::window_failed, "the window could not take the foreground");
      }
      SetFocus(entry.hwnd);
      return {};
  }
  return fail(Errc::invalid_argument, "unknown window request");
}

void post(Runtime& runtime, std::function<void()> fn) {
  Loop* loop = runtime.loop.get();
  if (loop == nullptr) return;
  bool wake = false;
  {
    const std::scoped_lock lock(loop->queue_mutex_);
    wake = loop->queue_.empty();
    loop->queue_.push_back(std::move(fn));
  }
  // One wake-up per non-empty queue: the window procedure takes everything queued.
  if (wake) PostMessageW(loop->messages_, wake_message, 0, 0);
}

bool on_loop_thread(const Runtime& runtime) {
  return runtime.loop && runtime.loop->thread_ == std::this_thread::get_id();
}

HWND window_handle(Runtime& runtime, std::string_view label) {
  const auto it = runtime.loop->windows_.find(label);
  return it == runtime.loop->windows_.end() ? nullptr : it->second->hwnd;
}

}  // namespace kit::platform

namespace kit {

namespace {

struct ThreadJob {
  const std::function<void()>* fn;
};

unsigned __stdcall thread_trampoline(void* data) noexcept {
  try {
    (*static_cast<ThreadJob*>(data)->fn)();
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the system
  }
  return 0;
}

}  // namespace

Result<void> run_on_thread(std::size_t stack_bytes, const std::function<void()>& fn) {
  if (stack_bytes > UINT_MAX) return fail(Errc::invalid_argument, "stack too large");
  ThreadJob job{&fn};
  // Through the C run-time, so the thread's C library state is set up and released. The size
  // is reserved, not committed.
  const auto thread = _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), thread_trampoline,
                                     &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) return fail(Errc::thread_failed, "cannot start the thread");
  const win32::Handle handle(reinterpret_cast<HANDLE>(thread));
  WaitForSingleObject(handle.get(), INFINITE);
  return {};
}

}  // namespace kit
