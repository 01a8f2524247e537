// The URL opener on Windows, through the shell.
//
// How it works: `open_url` hands web and mail addresses (http, https, mailto) to the user's
// default handler with ShellExecuteW and the "open" verb, percent-encoded as RFC 3986 writes
// URIs, so that a handler's command line cannot split them. Nothing else is handed over: given a
// path or a "file:" address, ShellExecuteW would start programs and open documents, and the
// policy never hands over anything but those three schemes anyway. `reveal_item_in_dir` asks
// Explorer to open the containing folder with the item selected (SHOpenFolderAndSelectItems);
// where that fails, the folder alone is opened with the "explore" verb, which opens folders
// only: never the item itself, which could be a program or a document that runs scripts.
// Addresses are handed on within the limits of kit/core/hand_over_limit.h, as on Linux, and
// reveals are held until their burst settles on a thread timer (SetTimer without a window, whose
// WM_TIMER the event loop's DispatchMessageW hands to the timer procedure); the opener is called
// on the event loop's thread.
// Notices are balloons of a notification-area icon of the program's own (Shell_NotifyIconW,
// https://learn.microsoft.com/windows/win32/api/shellapi/nf-shellapi-shell_notifyiconw), which
// Windows 10 and later show as a notification: the icon is added for a notice and removed when
// its balloon goes (the shell's NIN_BALLOONHIDE, NIN_BALLOONTIMEOUT or NIN_BALLOONUSERCLICK, sent
// to a message-only window of the opener's) or, should none come, after a while. A notice while
// the icon is there replaces the balloon.
#include "kit/opener.h"

// windows.h comes first: the other Win32 headers build on it.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "../src/opener_common.h"
#include "icon.h"
#include "kit/core/file_naming.h"
#include "win32.h"

namespace kit {

namespace {

constexpr std::array<std::string_view, 3> handed_over_schemes = {"http", "https", "mailto"};
// Longest URL handed on: far beyond any real link, short enough to keep a page from handing a
// desktop program an argument of unbounded size.
constexpr std::size_t max_url_bytes = std::size_t{64} * 1024;
// ShellExecuteW reports success with a value above 32 (its documented convention).
constexpr INT_PTR shell_execute_success_above = 32;

struct ItemListDeleter {
  void operator()(ITEMIDLIST* list) const noexcept { ILFree(list); }
};
using ItemList = std::unique_ptr<ITEMIDLIST, ItemListDeleter>;

// COM for this thread, for the shell call; undone only when this call did it.
class ComScope {
 public:
  ComScope() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }

 private:
  HRESULT result_;
};

Result<void> shell_execute(const wchar_t* verb, const std::wstring& target) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, verb, target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= shell_execute_success_above) {
    return fail(Errc::spawn_failed,
                "no default handler started (code " + std::to_string(result) + ")");
  }
  return {};
}

// What each thread timer runs once, by its id.
std::mutex timers_mutex;
std::map<UINT_PTR, std::function<void()>> timers;

void CALLBACK timer_fired(HWND /*window*/, UINT /*message*/, UINT_PTR id, DWORD /*time*/) noexcept {
  try {
    KillTimer(nullptr, id);
    std::function<void()> fn;
    {
      const std::scoped_lock lock(timers_mutex);
      const auto found = timers.find(id);
      if (found == timers.end()) return;
      fn = std::move(found->second);
      timers.erase(found);
    }
    fn();
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the window procedure
  }
}

void later(std::chrono::milliseconds delay, std::function<void()> fn) {
  const std::scoped_lock lock(timers_mutex);
  const UINT_PTR id = SetTimer(nullptr, 0, static_cast<UINT>(delay.count()), timer_fired);
  if (id != 0) timers.emplace(id, std::move(fn));
}

// NOTIFYICONDATAW's fixed fields, in UTF-16 units with their terminating null.
constexpr std::size_t balloon_title_units = 64;
constexpr std::size_t balloon_text_units = 256;
constexpr std::size_t tip_units = 128;
constexpr UINT notice_icon_id = 1;
constexpr UINT notice_callback_message = WM_APP + 1;
constexpr UINT_PTR notice_expiry_timer = 1;
// The longest the icon stays when the shell never says that its balloon went.
constexpr UINT notice_longest_life_ms = 60 * 1000;
constexpr const wchar_t* notice_window_class = L"QelNoticeArea";

// Copies `text` into a fixed field of `units` units, cut to whole characters.
template <std::size_t units>
void fill(wchar_t (&field)[units], std::string_view text) {
  const auto fitted = core::cut_text(text, units - 1, core::NameLimit::Unit::utf16_units);
  const std::wstring wide = win32::to_wide(fitted);
  const std::size_t count = std::min(wide.size(), units - 1);
  std::copy_n(wide.begin(), count, field);
  field[count] = L'\0';
}

// The program's notification-area icon for notices, on the event loop's thread.
class NoticeArea {
 public:
  NoticeArea() = default;
  NoticeArea(const NoticeArea&) = delete;
  NoticeArea& operator=(const NoticeArea&) = delete;
  ~NoticeArea() {
    remove();
    if (window_ != nullptr) DestroyWindow(window_);
    if (icon_ != nullptr) DestroyIcon(icon_);
  }

  void set_title(std::string title) { title_ = std::move(title); }

  void tell(const std::string& text) {
    if (!ensure_window()) return;
    NOTIFYICONDATAW data = base();
    data.uFlags =
        NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | NIF_INFO | (icon_ != nullptr ? NIF_ICON : 0);
    data.uCallbackMessage = notice_callback_message;
    data.hIcon = icon_;
    fill<tip_units>(data.szTip, title_);
    fill<balloon_title_units>(data.szInfoTitle, title_);
    fill<balloon_text_units>(data.szInfo, text);
    data.dwInfoFlags = NIIF_WARNING | NIIF_RESPECT_QUIET_TIME;
    if (shown_ && Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE) {
      arm_expiry();
      return;
    }
    if (Shell_NotifyIconW(NIM_ADD, &data) == FALSE) return;  // no notification area
    shown_ = true;
    data.uVersion = NOTIFYICON_VERSION_4;
    (void)Shell_NotifyIconW(NIM_SETVERSION, &data);
    arm_expiry();
  }

  void remove() {
    if (!shown_) return;
    NOTIFYICONDATAW data = base();
    (void)Shell_NotifyIconW(NIM_DELETE, &data);
    shown_ = false;
    if (window_ != nullptr) KillTimer(window_, notice_expiry_timer);
  }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam,
                                    LPARAM lparam) noexcept {
    try {
      auto* self = reinterpret_cast<NoticeArea*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      if (self != nullptr) {
        // With NOTIFYICON_VERSION_4 the event is the low word of lParam.
        const UINT event = LOWORD(lparam);
        if (message == notice_callback_message &&
            (event == NIN_BALLOONHIDE || event == NIN_BALLOONTIMEOUT ||
             event == NIN_BALLOONUSERCLICK)) {
          self->remove();
          return 0;
        }
        if (message == WM_TIMER && wparam == notice_expiry_timer) {
          self->remove();
          return 0;
        }
      }
    } catch (...) {
      // nothrow-boundary: nothing may unwind into the window procedure
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  bool ensure_window() {
    if (window_ != nullptr) return true;
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = notice_window_class;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return false;
    }
    window_ = CreateWindowExW(0, notice_window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              instance, nullptr);
    if (window_ == nullptr) return false;
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    icon_ = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(platform::default_icon_resource), IMAGE_ICON,
                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    return true;
  }

  [[nodiscard]] NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = notice_icon_id;
    return data;
  }

  void arm_expiry() { SetTimer(window_, notice_expiry_timer, notice_longest_life_ms, nullptr); }

  std::string title_;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  bool shown_ = false;
};

class ShellOpener final : public Opener {
 public:
  Result<void> setup(const AppHandle& app) override {
    notices_->set_title(app.context().identity.product_name);
    return {};
  }

  Result<void> notify(std::string_view text) override {
    if (text.empty()) return fail(Errc::invalid_argument, "a notice needs a text");
    hand_overs_->notify(text);
    return {};
  }

  Result<void> open_url(std::string_view url) override {
    if (url.empty() || url.size() > max_url_bytes || url.find('\0') != std::string_view::npos) {
      return fail(Errc::invalid_argument, "not a URL that can be handed on");
    }
    const auto parsed = core::parse_url(url);
    if (!parsed) return fail(Errc::invalid_argument, "not a URL that can be handed on");
    const std::string_view scheme = parsed->scheme();
    if (std::find(handed_over_schemes.begin(), handed_over_schemes.end(), scheme) ==
        handed_over_schemes.end()) {
      return fail(Errc::invalid_argument, "only web and mail addresses are handed on");
    }
    // As RFC 3986 writes it: the handler's command line ("%1") gets it as one argument, with no
    // quote, blank or backslash in it to end the argument or escape its closing quote.
    const std::string href = core::uri_form(parsed->href());
    if (!admit(href)) return {};  // deliberately dropped: too many or the same just now
    const ComScope com;
    return shell_execute(L"open", win32::to_wide(href));
  }

  Result<void> reveal_item_in_dir(const std::filesystem::path& path) override {
    std::error_code ec;
    const auto item = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec || path.empty() || !item.has_parent_path() || item.parent_path() == item) {
      return fail(Errc::invalid_argument, "not a path that can be shown");
    }
    hand_overs_->reveal(item);
    return {};
  }

 private:
  static Result<void> reveal_now(const std::filesystem::path& item) {
    const ComScope com;
    const ItemList list(ILCreateFromPathW(item.c_str()));
    if (list && SUCCEEDED(SHOpenFolderAndSelectItems(list.get(), 0, nullptr, 0))) return {};
    return shell_execute(L"explore", item.parent_path().native());
  }

  bool admit(std::string_view href) { return hand_overs_->admit(href); }

  std::shared_ptr<NoticeArea> notices_ = std::make_shared<NoticeArea>();
  std::shared_ptr<detail::HandOvers> hand_overs_ = detail::HandOvers::make(
      later, [](const std::filesystem::path& item) { (void)reveal_now(item); },
      [notices = notices_](const std::string& text) { notices->tell(text); });
};

}  // namespace

std::unique_ptr<Opener> make_opener() {
  return std::make_unique<ShellOpener>();
}

}  // namespace kit
