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

#include "../src/opener_common.h"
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

class ShellOpener final : public Opener {
 public:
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

  std::shared_ptr<detail::HandOvers> hand_overs_ = detail::HandOvers::make(
      later, [](const std::filesystem::path& item) { (void)reveal_now(item); });
};

}  // namespace

std::unique_ptr<Opener> make_opener() {
  return std::make_unique<ShellOpener>();
}

}  // namespace kit
