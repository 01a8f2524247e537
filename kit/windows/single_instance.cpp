// Single-instance plugin on Windows.
//
// How it works: the instance guard is the named mutex <identifier>-sim, created with initial
// ownership. The name has no namespace prefix, so it is local to the user's logon session. The
// process that creates it is the first instance: it makes a hidden hand-off window of class
// <identifier>-sic and title <identifier>-siw (zero size, never activated, not in the taskbar,
// transparent to input) on the main thread. A later start finds the mutex already there, finds
// that window with FindWindowW, lets its process take the foreground (AllowSetForegroundWindow),
// and sends its working directory and arguments as one WM_COPYDATA message (data identifier
// 1543, the payload of kit/core/handoff.h) with SendMessageTimeoutW, waiting at most 10 s, then
// ends with status 0 once the window has taken it; otherwise it says so and ends with the set-up
// failure status. No such window: this process runs independently, and says so in one line, as
// it does when the mutex cannot be made. The first instance handles the message in the window
// procedure, on the event-loop thread, bounded in size; a message that is not a well-formed
// hand-off is refused. At the exit event the window goes and the mutex is released, before the
// application's own handler runs.
#include "kit/single_instance.h"

// windows.h comes first: the other Win32 headers build on it.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "../src/runtime.h"
#include "kit/core/handoff.h"
#include "win32.h"

namespace kit {

namespace {

constexpr std::string_view guard_suffix = "-sim";
constexpr std::string_view window_class_suffix = "-sic";
constexpr std::string_view window_title_suffix = "-siw";
// A later start waits this long for the running instance to handle its hand-off.
constexpr UINT handoff_timeout_ms = 10'000;
constexpr DWORD handoff_window_style = WS_POPUP;
constexpr DWORD handoff_window_ex_style =
    WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_LAYERED;
// What the window procedure answers: the message was a hand-off and was handled, or not.
constexpr LRESULT handled = TRUE;
constexpr LRESULT refused = FALSE;

// Kernel object names may not contain a backslash (it separates a namespace).
bool valid_identifier(std::string_view identifier) {
  return !identifier.empty() && identifier.find('\\') == std::string_view::npos &&
         identifier.find('\0') == std::string_view::npos;
}

// This process's arguments, the program path first, as the system parses its command line.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** parsed = CommandLineToArgvW(GetCommandLineW(), &count);
  if (parsed == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(win32::to_utf8(parsed[i]));
  LocalFree(static_cast<HLOCAL>(parsed));
  return args;
}

std::string own_working_directory() {
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return {};
  std::wstring dir(needed, L'\0');
  const DWORD length = GetCurrentDirectoryW(needed, dir.data());
  if (length == 0 || length >= needed) return {};
  dir.resize(length);
  return win32::to_utf8(dir);
}

LRESULT CALLBACK handoff_trampoline(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept;

}  // namespace

struct SingleInstance::Impl {
  SecondInstanceHandler handler;
  std::weak_ptr<Runtime> runtime;  // the runtime owns this plugin: no strong reference back
  Role role = Role::undecided;
  win32::Handle guard;
  bool owns_guard = false;
  std::wstring class_name;
  HWND window = nullptr;

  void become_first(const std::string& identifier);
  LRESULT receive(const COPYDATASTRUCT* data) noexcept;
  void release() noexcept;
};

namespace {

LRESULT CALLBACK handoff_trampoline(HWND hwnd, UINT message, WPARAM wparam,
                                    LPARAM lparam) noexcept {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* impl = reinterpret_cast<SingleInstance::Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == WM_COPYDATA) {
    if (impl == nullptr) return refused;
    return impl->receive(reinterpret_cast<const COPYDATASTRUCT*>(lparam));
  }
  if (message == WM_NCDESTROY) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

void SingleInstance::Impl::become_first(const std::string& identifier) {
  role = Role::first;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  class_name = win32::to_wide(identifier + std::string(window_class_suffix));
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = handoff_trampoline;
  window_class.hInstance = instance;
  window_class.lpszClassName = class_name.c_str();
  if (RegisterClassExW(&window_class) == 0) return;  // unreachable, but still the first
  const std::wstring title = win32::to_wide(identifier + std::string(window_title_suffix));
  window = CreateWindowExW(handoff_window_ex_style, class_name.c_str(), title.c_str(),
                           handoff_window_style, 0, 0, 0, 0, nullptr, nullptr, instance, this);
}

LRESULT SingleInstance::Impl::receive(const COPYDATASTRUCT* data) noexcept {
  try {
    if (data == nullptr || data->cbData > core::handoff_max_payload ||
        (data->cbData > 0 && data->lpData == nullptr) || data->dwData > UINT32_MAX) {
      return refused;
    }
    const std::string_view payload(static_cast<const char*>(data->lpData), data->cbData);
    auto handoff = core::decode_handoff(static_cast<std::uint32_t>(data->dwData), payload);
    if (!handoff) return refused;
    const auto shared = runtime.lock();
    if (shared && handler) {
      handler(AppHandle(shared), std::move(handoff->args), std::move(handoff->cwd));
    }
    return handled;
  } catch (...) {
    // nothrow-boundary: a failing callback must not take the event loop down
    return refused;
  }
}

void SingleInstance::Impl::release() noexcept {
  if (window != nullptr) DestroyWindow(window);
  window = nullptr;
  if (!class_name.empty()) UnregisterClassW(class_name.c_str(), GetModuleHandleW(nullptr));
  class_name.clear();
  if (guard && owns_guard) ReleaseMutex(guard.get());
  owns_guard = false;
  guard.reset();
}

// ---------------------------------------------------------------------------------------------

SingleInstance::SingleInstance(SecondInstanceHandler on_second_instance)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(on_second_instance);
}

SingleInstance::~SingleInstance() {
  impl_->release();
}

SingleInstance::Role SingleInstance::role() const {
  return impl_->role;
}

Result<void> SingleInstance::setup(const AppHandle& app) {
  Impl& impl = *impl_;
  impl.runtime = app.runtime();
  // Whatever stands in the way of the guard, the application still runs, only on its own.
  impl.role = Role::independent;

  const Identity& identity = app.context().identity;
  const std::string& identifier = identity.identifier;
  if (!valid_identifier(identifier)) {
    report_unguarded(identity, "its identifier cannot name a mutex");
    return {};
  }
  const std::wstring guard_name = win32::to_wide(identifier + std::string(guard_suffix));
  impl.guard.reset(CreateMutexW(nullptr, TRUE, guard_name.c_str()));
  if (!impl.guard) {
    report_unguarded(identity, win32::error_text("cannot create it"));
    return {};
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    impl.owns_guard = true;
    impl.become_first(identifier);
    return {};
  }

  // Another instance created the guard: hand over to it and end here.
  const std::wstring class_name = win32::to_wide(identifier + std::string(window_class_suffix));
  const std::wstring title = win32::to_wide(identifier + std::string(window_title_suffix));
  const HWND target = FindWindowW(class_name.c_str(), title.c_str());
  if (target == nullptr) {
    report_unguarded(identity, "another instance holds it but cannot be reached");
    return {};
  }
  DWORD owner = 0;
  if (GetWindowThreadProcessId(target, &owner) != 0) AllowSetForegroundWindow(owner);

  std::string payload = core::encode_handoff(own_working_directory(), own_arguments());
  COPYDATASTRUCT data{};
  data.dwData = core::handoff_data_id;
  data.cbData = static_cast<DWORD>(payload.size());
  data.lpData = payload.data();
  DWORD_PTR answer = 0;
  const LRESULT sent = SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                                           SMTO_NORMAL, handoff_timeout_ms, &answer);
  if (sent == 0) {
    end_after_failed_handoff(app.context(),
                             "no answer within " + std::to_string(handoff_timeout_ms) + " ms");
  }
  if (answer != static_cast<DWORD_PTR>(handled)) {
    end_after_failed_handoff(app.context(), "it did not take the hand-off");
  }
  std::fflush(nullptr);
  std::exit(0);
}

void SingleInstance::on_event(const AppHandle& /*app*/, const RunEvent& event) {
  if (event.kind == RunEventKind::exit) impl_->release();
}

}  // namespace kit
