// A stand-in for WebView2Loader.dll, for tests under Wine, which has no WebView2 runtime.
//
// How it works: CreateCoreWebView2EnvironmentWithOptions creates a message-only window on the
// calling thread (the shell's UI thread). Completions that the real runtime delivers later are
// posted to that window and run from the shell's own message loop, so they arrive
// asynchronously, on the right thread. When QEL_WEBVIEW2_DOUBLE names a pipe pair, the double
// connects to it and writes one line (a "record") for each call a test may want to see; a reader
// thread posts every command line from the test to the window, where the command raises events
// on the newest web view and is answered with a "done ..." line. Nothing runs on the reader
// thread but the reading, so the shell's objects only ever see the UI thread. README.md has the
// line protocol. QEL_WEBVIEW2_DOUBLE_FAIL=environment|environment-async|controller makes the
// double fail the way a missing or broken runtime does.
#include <objidl.h>
#include <windows.h>

#include <WebView2.h>

#include "common.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using qel::webview2_double::ComObject;
using qel::webview2_double::ComPtr;
using qel::webview2_double::guarded;
using qel::webview2_double::make;
using qel::webview2_double::percent_decode;
using qel::webview2_double::percent_encode;
using qel::webview2_double::to_utf8;
using qel::webview2_double::to_wide;

// ---------------------------------------------------------------------------------------------
// The window, the channel and small helpers.

// Runs the oldest queued task (one message per task, so tasks keep their order).
constexpr UINT task_message = WM_APP + 1;

struct ChannelState {
  HWND window = nullptr;
  HANDLE records = INVALID_HANDLE_VALUE;
  bool started = false;
  std::mutex write_lock;
  INT64 next_token = 1;  // one sequence for every event, so a token of another event never fits
  UINT64 next_navigation_id = 1;
  UINT32 last_frame_id = 0;
  std::mutex task_lock;
  std::deque<std::function<void()>> tasks;
};

// Never destroyed: at process exit the shell's objects may already be gone.
ChannelState& channel() {
  static auto* const state = new ChannelState;
  return *state;
}

// Writes one line to the test; without a channel, or once the test has gone, it does nothing.
void record(std::string_view line) {
  auto& state = channel();
  const std::lock_guard lock(state.write_lock);
  if (state.records == INVALID_HANDLE_VALUE) return;
  std::string text(line);
  text.push_back('\n');
  const char* data = text.data();
  auto left = static_cast<DWORD>(text.size());
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(state.records, data, left, &written, nullptr)) {
      CloseHandle(state.records);
      state.records = INVALID_HANDLE_VALUE;
      return;
    }
    data += written;
    left -= written;
  }
}

// Bytes as lower-case hex digits, two each, in the order given (a colour as AARRGGBB or RRGGBB).
std::string colour_hex(std::initializer_list<BYTE> bytes) {
  std::string text;
  for (const BYTE b : bytes) {
    std::array<char, 3> two{};
    (void)std::snprintf(two.data(), two.size(), "%02x", static_cast<unsigned>(b));
    text += two.data();
  }
  return text;
}

// What the system fills the shell's window with before anything draws in it: its class's
// background brush, as RRGGBB for a solid colour, "system-<n>" for a system colour index + 1
// (COLOR_WINDOW + 1 is the usual), "none" or "other". The runtime does not read it; the double
// records it for the test, which cannot see another process's brushes.
std::string class_brush(HWND window) {
  const auto value = static_cast<std::uintptr_t>(GetClassLongPtrW(window, GCLP_HBRBACKGROUND));
  constexpr std::uintptr_t last_system_colour = COLOR_MENUBAR + 1;
  if (value == 0) return "none";
  if (value <= last_system_colour) return "system-" + std::to_string(value);
  LOGBRUSH brush{};
  if (GetObjectW(reinterpret_cast<HBRUSH>(value), sizeof brush, &brush) != sizeof brush ||
      brush.lbStyle != BS_SOLID) {
    return "other";
  }
  return colour_hex({GetRValue(brush.lbColor), GetGValue(brush.lbColor), GetBValue(brush.lbColor)});
}

// A field of a line: UTF-8, percent-encoded.
std::string field(std::wstring_view text) {
  return percent_encode(to_utf8(text));
}
std::wstring wide_field(std::string_view encoded) {
  return to_wide(percent_decode(encoded));
}

// Runs task later on the UI thread, from the shell's message loop, after those posted before.
void post(std::function<void()> task) {
  auto& state = channel();
  {
    const std::lock_guard lock(state.task_lock);
    state.tasks.push_back(std::move(task));
  }
  PostMessageW(state.window, task_message, 0, 0);
}

std::wstring environment_variable(const wchar_t* name) {
  std::wstring value(32767, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
  return value;
}

bool failing(std::wstring_view mode) {
  return environment_variable(L"QEL_WEBVIEW2_DOUBLE_FAIL") == mode;
}

// Strings go to the caller in CoTaskMemAlloc'd memory, which the caller frees.
HRESULT give_string(std::wstring_view text, LPWSTR* out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::copy(text.begin(), text.end(), *out);
  (*out)[text.size()] = L'\0';
  return S_OK;
}

template <class T>
HRESULT give(T value, T* out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

template <class I>
HRESULT give_object(I* object, I** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = object;
  if (object != nullptr) object->AddRef();
  return S_OK;
}

std::wstring text_of(LPCWSTR text) {
  return text != nullptr ? text : L"";
}

// The handlers of one event; add and remove record "handler <name> add|remove".
template <class Handler>
class EventHandlers {
 public:
  explicit EventHandlers(std::string_view name) : name_(name) {}

  HRESULT add(Handler* handler, EventRegistrationToken* token) noexcept {
    if (handler == nullptr || token == nullptr) return E_POINTER;
    return guarded([&] {
      token->value = channel().next_token++;
      handlers_.emplace_back(token->value, ComPtr<Handler>(handler));
      record("handler " + std::string(name_) + " add");
      return S_OK;
    });
  }

  // An unknown token is no error (and no record, so a test sees a wrong token).
  HRESULT remove(EventRegistrationToken token) noexcept {
    return guarded([&] {
      if (std::erase_if(handlers_, [&](const auto& entry) { return entry.first == token.value; })) {
        record("handler " + std::string(name_) + " remove");
      }
      return S_OK;
    });
  }

  // Lets go of every handler, as a closed web view does.
  void clear() noexcept { handlers_.clear(); }

  template <class... Args>
  void raise(Args... args) {
    // A handler may add or remove handlers: run over a copy, skipping the removed ones.
    const auto snapshot = handlers_;
    for (const auto& entry : snapshot) {
      const auto token = entry.first;
      const bool still_there = std::ranges::any_of(
          handlers_, [token](const auto& other) { return other.first == token; });
      if (still_there) entry.second->Invoke(args...);
    }
  }

 private:
  std::string_view name_;
  std::vector<std::pair<INT64, ComPtr<Handler>>> handlers_;
};

// A JSON text that is one JSON string, decoded to UTF-16 (\uXXXX escapes are UTF-16 units
// already, so surrogate pairs come out right); nothing for any other JSON value.
std::optional<std::wstring> json_string(std::wstring_view json) {
  const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; };
  while (!json.empty() && blank(json.front())) json.remove_prefix(1);
  while (!json.empty() && blank(json.back())) json.remove_suffix(1);
  if (json.size() < 2 || json.front() != L'"') return std::nullopt;
  std::wstring out;
  std::size_t i = 1;
  for (; i < json.size() && json[i] != L'"'; ++i) {
    const wchar_t c = json[i];
    if (c < 0x20) return std::nullopt;
    if (c != L'\\') {
      out.push_back(c);
      continue;
    }
    if (++i == json.size()) return std::nullopt;
    switch (json[i]) {
      case L'"':
        out.push_back(L'"');
        break;
      case L'\\':
        out.push_back(L'\\');
        break;
      case L'/':
        out.push_back(L'/');
        break;
      case L'b':
        out.push_back(L'\b');
        break;
      case L'f':
        out.push_back(L'\f');
        break;
      case L'n':
        out.push_back(L'\n');
        break;
      case L'r':
        out.push_back(L'\r');
        break;
      case L't':
        out.push_back(L'\t');
        break;
      case L'u': {
        if (i + 4 >= json.size()) return std::nullopt;
        unsigned unit = 0;
        for (int k = 1; k <= 4; ++k) {
          const wchar_t h = json[i + k];
          unit <<= 4;
          if (h >= L'0' && h <= L'9')
            unit |= h - L'0';
          else if (h >= L'a' && h <= L'f')
            unit |= h - L'a' + 10;
          else if (h >= L'A' && h <= L'F')
            unit |= h - L'A' + 10;
          else
            return std::nullopt;
        }
        out.push_back(static_cast<wchar_t>(unit));
        i += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // The closing quote must end the text.
  if (i != json.size() - 1) return std::nullopt;
  return out;
}

// A web resource filter: '*' matches any run of characters, the rest matches itself.
bool wildcard_match(std::wstring_view pattern, std::wstring_view text) {
  const auto star = pattern.find(L'*');
  if (star == std::wstring_view::npos) return pattern == text;
  if (text.substr(0, star) != pattern.substr(0, star)) return false;
  const auto rest = pattern.substr(star + 1);
  for (std::size_t from = star; from <= text.size(); ++from) {
    if (wildcard_match(rest, text.substr(from))) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Settings.

// The web view's settings
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2settings and
// its later interfaces up to ICoreWebView2Settings6): every value the shell puts is recorded and
// kept, and the double acts on those it plays (script dialogs, context menus, browser keys,
// zoom, pinch, swipe, the built-in error page, web messages).
class Settings final : public ComObject<ICoreWebView2Settings6, &IID_ICoreWebView2Settings,
                                        &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
                                        &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5,
                                        &IID_ICoreWebView2Settings6> {
 public:
  bool flag(std::string_view name) const {
    const auto found = flags_.find(name);
    return found != flags_.end() && found->second;
  }
  // Every flag as "Name=0|1", in name order, for the "settings" command.
  std::string listing() const {
    std::string out;
    for (const auto& [name, value] : flags_) out += " " + name + (value ? "=1" : "=0");
    return out;
  }

  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* v) noexcept override {
    return get("IsScriptEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) noexcept override {
    return put("IsScriptEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* v) noexcept override {
    return get("IsWebMessageEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) noexcept override {
    return put("IsWebMessageEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* v) noexcept override {
    return get("AreDefaultScriptDialogsEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) noexcept override {
    return put("AreDefaultScriptDialogsEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* v) noexcept override {
    return get("IsStatusBarEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) noexcept override {
    return put("IsStatusBarEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* v) noexcept override {
    return get("AreDevToolsEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) noexcept override {
    return put("AreDevToolsEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* v) noexcept override {
    return get("AreDefaultContextMenusEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) noexcept override {
    return put("AreDefaultContextMenusEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* v) noexcept override {
    return get("AreHostObjectsAllowed", v);
  }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) noexcept override {
    return put("AreHostObjectsAllowed", v);
  }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* v) noexcept override {
    return get("IsZoomControlEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) noexcept override {
    return put("IsZoomControlEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* v) noexcept override {
    return get("IsBuiltInErrorPageEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL v) noexcept override {
    return put("IsBuiltInErrorPageEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL* v) noexcept override {
    return get("AreBrowserAcceleratorKeysEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) noexcept override {
    return put("AreBrowserAcceleratorKeysEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE get_IsPasswordAutosaveEnabled(BOOL* v) noexcept override {
    return get("IsPasswordAutosaveEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL v) noexcept override {
    return put("IsPasswordAutosaveEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE get_IsGeneralAutofillEnabled(BOOL* v) noexcept override {
    return get("IsGeneralAutofillEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL v) noexcept override {
    return put("IsGeneralAutofillEnabled", v);
  }

  // ICoreWebView2Settings5: pinch zoom, a visual zoom that leaves ZoomFactor as it is
  // (icorewebview2settings5#put_ispinchzoomenabled).
  HRESULT STDMETHODCALLTYPE get_IsPinchZoomEnabled(BOOL* v) noexcept override {
    return get("IsPinchZoomEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL v) noexcept override {
    return put("IsPinchZoomEnabled", v);
  }
  // ICoreWebView2Settings6: back and forward by a swipe on a touch screen or touchpad
  // (icorewebview2settings6#put_isswipenavigationenabled).
  HRESULT STDMETHODCALLTYPE get_IsSwipeNavigationEnabled(BOOL* v) noexcept override {
    return get("IsSwipeNavigationEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL v) noexcept override {
    return put("IsSwipeNavigationEnabled", v);
  }

  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) noexcept override {
    return give_string(user_agent_, value);
  }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) noexcept override {
    if (value == nullptr) return E_POINTER;
    return guarded([&] {
      user_agent_ = value;
      record("setting UserAgent " + field(user_agent_));
      return S_OK;
    });
  }

 private:
  HRESULT get(std::string_view name, BOOL* out) const noexcept {
    return give<BOOL>(flag(name), out);
  }
  HRESULT put(std::string_view name, BOOL value) noexcept {
    return guarded([&] {
      flags_.insert_or_assign(std::string(name), value != FALSE);
      record("setting " + std::string(name) + (value ? " 1" : " 0"));
      return S_OK;
    });
  }

  // The documented defaults.
  std::map<std::string, bool, std::less<>> flags_ = {
      {"IsScriptEnabled", true},
      {"IsWebMessageEnabled", true},
      {"AreDefaultScriptDialogsEnabled", true},
      {"IsStatusBarEnabled", true},
      {"AreDevToolsEnabled", true},
      {"AreDefaultContextMenusEnabled", true},
      {"AreHostObjectsAllowed", true},
      {"IsZoomControlEnabled", true},
      {"IsBuiltInErrorPageEnabled", true},
      {"AreBrowserAcceleratorKeysEnabled", true},
      {"IsPasswordAutosaveEnabled", false},
      {"IsGeneralAutofillEnabled", true},
      {"IsPinchZoomEnabled", true},
      {"IsSwipeNavigationEnabled", true},
  };
  std::wstring user_agent_ =
      L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      L"Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0";
};

// ---------------------------------------------------------------------------------------------
// Web resources.

// Lets the double recognise its own response objects among those a shell puts in event args.
constexpr IID own_response_iid = {
    0x5b0e6a52, 0x3c1d, 0x4f7e, {0x9a, 0x61, 0x2d, 0x84, 0x17, 0xc3, 0x6e, 0x90}};

class WebResourceResponse final
    : public ComObject<ICoreWebView2WebResourceResponse, &IID_ICoreWebView2WebResourceResponse,
                       &own_response_iid> {
 public:
  WebResourceResponse(IStream* body, int code, std::wstring phrase, std::wstring header_block)
      : content(body), status(code), reason(std::move(phrase)), headers(std::move(header_block)) {}

  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) noexcept override {
    return give_object(content.get(), out);
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* value) noexcept override {
    content = ComPtr<IStream>(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) noexcept override { return give(status, out); }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int value) noexcept override {
    status = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) noexcept override {
    return give_string(reason, out);
  }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR value) noexcept override {
    return guarded([&] {
      reason = text_of(value);
      return S_OK;
    });
  }

  // Everything left in the stream, read from where it stands, as the runtime would send it.
  std::string body() const {
    std::string bytes;
    if (!content) return bytes;
    char buffer[4096];
    for (;;) {
      ULONG read = 0;
      const HRESULT hr = content->Read(buffer, sizeof buffer, &read);
      bytes.append(buffer, read);
      if (FAILED(hr) || read == 0) break;
    }
    return bytes;
  }

  ComPtr<IStream> content;
  int status;
  std::wstring reason;
  std::wstring headers;
};

class WebResourceRequest final
    : public ComObject<ICoreWebView2WebResourceRequest, &IID_ICoreWebView2WebResourceRequest> {
 public:
  WebResourceRequest(std::wstring uri, std::wstring method)
      : uri_(std::move(uri)), method_(std::move(method)) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) noexcept override {
    return give_string(uri_, out);
  }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) noexcept override {
    return give_string(method_, out);
  }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Content(IStream**) noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**) noexcept override {
    return E_NOTIMPL;
  }

 private:
  std::wstring uri_;
  std::wstring method_;
};

// ---------------------------------------------------------------------------------------------
// Event args.

// What NavigationStarting carries, up to ICoreWebView2NavigationStartingEventArgs3
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2navigationstartingeventargs3#get_navigationkind):
// the kind tells a reload, a move in the history and a new document apart.
class NavigationStartingArgs final
    : public ComObject<ICoreWebView2NavigationStartingEventArgs3,
                       &IID_ICoreWebView2NavigationStartingEventArgs,
                       &IID_ICoreWebView2NavigationStartingEventArgs2,
                       &IID_ICoreWebView2NavigationStartingEventArgs3> {
 public:
  NavigationStartingArgs(std::wstring uri, bool redirected, bool user_initiated, UINT64 id,
                         COREWEBVIEW2_NAVIGATION_KIND kind)
      : uri_(std::move(uri)),
        redirected_(redirected),
        user_initiated_(user_initiated),
        id_(id),
        kind_(kind) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) noexcept override {
    return give_string(uri_, out);
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) noexcept override {
    return give<BOOL>(user_initiated_, out);
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) noexcept override {
    return give<BOOL>(redirected_, out);
  }
  HRESULT STDMETHODCALLTYPE
  get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) noexcept override {
    return give<BOOL>(cancel, out);
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) noexcept override {
    cancel = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) noexcept override {
    return give(id_, out);
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalAllowedFrameAncestors(LPWSTR*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalAllowedFrameAncestors(LPCWSTR) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  get_NavigationKind(COREWEBVIEW2_NAVIGATION_KIND* out) noexcept override {
    return give(kind_, out);
  }

  bool cancel = false;

 private:
  std::wstring uri_;
  bool redirected_;
  bool user_initiated_;
  UINT64 id_;
  COREWEBVIEW2_NAVIGATION_KIND kind_;
};

class NewWindowArgs final : public ComObject<ICoreWebView2NewWindowRequestedEventArgs,
                                             &IID_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::wstring uri, bool user_initiated)
      : uri_(std::move(uri)), user_initiated_(user_initiated) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) noexcept override {
    return give_string(uri_, out);
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* value) noexcept override {
    new_window = ComPtr<ICoreWebView2>(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) noexcept override {
    return give_object(new_window.get(), out);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) noexcept override {
    handled = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) noexcept override {
    return give<BOOL>(handled, out);
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) noexcept override {
    return give<BOOL>(user_initiated_, out);
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) noexcept override {
    return E_NOTIMPL;
  }

  bool handled = false;
  ComPtr<ICoreWebView2> new_window;

 private:
  std::wstring uri_;
  bool user_initiated_;
};

class WebResourceRequestedArgs final
    : public ComObject<ICoreWebView2WebResourceRequestedEventArgs,
                       &IID_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  WebResourceRequestedArgs(ComPtr<ICoreWebView2WebResourceRequest> request,
                           COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : request_(std::move(request)), context_(context) {}

  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) noexcept override {
    return give_object(request_.get(), out);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) noexcept override {
    return give_object(response.get(), out);
  }
  HRESULT STDMETHODCALLTYPE
  put_Response(ICoreWebView2WebResourceResponse* value) noexcept override {
    response = ComPtr<ICoreWebView2WebResourceResponse>(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) noexcept override {
    return give(context_, out);
  }

  ComPtr<ICoreWebView2WebResourceResponse> response;

 private:
  ComPtr<ICoreWebView2WebResourceRequest> request_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

class WebMessageArgs final : public ComObject<ICoreWebView2WebMessageReceivedEventArgs,
                                              &IID_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  WebMessageArgs(std::wstring source, std::wstring json)
      : source_(std::move(source)), json_(std::move(json)) {}

  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) noexcept override {
    return give_string(source_, out);
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) noexcept override {
    return give_string(json_, out);
  }
  // E_INVALIDARG when the message is no string, as documented.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) noexcept override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return guarded([&] {
      const auto text = json_string(json_);
      return text ? give_string(*text, out) : E_INVALIDARG;
    });
  }

 private:
  std::wstring source_;
  std::wstring json_;
};

class NavigationCompletedArgs final
    : public ComObject<ICoreWebView2NavigationCompletedEventArgs,
                       &IID_ICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id)
      : success_(success), status_(status), id_(id) {}

  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) noexcept override {
    return give<BOOL>(success_, out);
  }
  HRESULT STDMETHODCALLTYPE
  get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) noexcept override {
    return give(status_, out);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) noexcept override {
    return give(id_, out);
  }

 private:
  bool success_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
  UINT64 id_;
};

// What ProcessFailed carries (ICoreWebView2ProcessFailedEventArgs,
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2processfailedeventargs):
// the kind of process that failed. The later _2 interface (reason, exit code, frames) is not
// offered: the shell must not need it.
class ProcessFailedArgs final : public ComObject<ICoreWebView2ProcessFailedEventArgs,
                                                 &IID_ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}

  HRESULT STDMETHODCALLTYPE
  get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) noexcept override {
    return give(kind_, out);
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// ---------------------------------------------------------------------------------------------
// Deferred events: the page's key, menu, permission and dialog requests.

// A deferral
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2deferral): the
// event's outcome is taken when Complete is called instead of when the handlers return. Complete
// acts once; a deferral let go of without Complete is completed then, as the runtime treats an
// abandoned deferral.
class Deferral final : public ComObject<ICoreWebView2Deferral, &IID_ICoreWebView2Deferral> {
 public:
  explicit Deferral(std::function<void()> on_complete) : on_complete_(std::move(on_complete)) {}

  HRESULT STDMETHODCALLTYPE Complete() noexcept override {
    return guarded([&] {
      if (auto run = std::exchange(on_complete_, nullptr)) run();
      return S_OK;
    });
  }

 private:
  ~Deferral() override { (void)Complete(); }

  std::function<void()> on_complete_;
};

// Where an event's outcome is decided: at once when no handler took a deferral, otherwise at
// that deferral's Complete (the deferral keeps the args alive until then). `deferred` tells the
// command which it was.
struct Outcome {
  HRESULT defer(ICoreWebView2Deferral** out, IUnknown* owner) noexcept {
    if (out == nullptr) return E_POINTER;
    return guarded([&] {
      *out = new (std::nothrow)
          Deferral([decide = decide, keep = ComPtr<IUnknown>(owner)] { decide(); });
      if (*out == nullptr) return E_OUTOFMEMORY;
      deferred = true;
      return S_OK;
    });
  }
  // After the handlers: decides now unless a deferral was taken.
  void handlers_done() const {
    if (!deferred) decide();
  }

  std::function<void()> decide = [] {};
  bool deferred = false;
};

// AcceleratorKeyPressed's args
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2acceleratorkeypressedeventargs,
// icorewebview2acceleratorkeypressedeventargs2): the key event's kind, virtual key, the lParam
// of its window message and the key's physical status; Handled keeps the key from the page and
// from the browser; IsBrowserAcceleratorKeyEnabled starts as AreBrowserAcceleratorKeysEnabled
// and decides whether the browser acts on the key.
class AcceleratorKeyArgs final
    : public ComObject<ICoreWebView2AcceleratorKeyPressedEventArgs2,
                       &IID_ICoreWebView2AcceleratorKeyPressedEventArgs,
                       &IID_ICoreWebView2AcceleratorKeyPressedEventArgs2> {
 public:
  AcceleratorKeyArgs(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key, INT lparam,
                     COREWEBVIEW2_PHYSICAL_KEY_STATUS status, bool browser_keys)
      : browser_key_enabled(browser_keys),
        kind_(kind),
        key_(key),
        lparam_(lparam),
        status_(status) {}

  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* out) noexcept override {
    return give(kind_, out);
  }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* out) noexcept override { return give(key_, out); }
  HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* out) noexcept override {
    return give(lparam_, out);
  }
  HRESULT STDMETHODCALLTYPE
  get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS* out) noexcept override {
    return give(status_, out);
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) noexcept override {
    return give<BOOL>(handled, out);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) noexcept override {
    handled = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsBrowserAcceleratorKeyEnabled(BOOL* out) noexcept override {
    return give<BOOL>(browser_key_enabled, out);
  }
  HRESULT STDMETHODCALLTYPE put_IsBrowserAcceleratorKeyEnabled(BOOL value) noexcept override {
    browser_key_enabled = value != FALSE;
    return S_OK;
  }

  bool handled = false;
  bool browser_key_enabled;

 private:
  COREWEBVIEW2_KEY_EVENT_KIND kind_;
  UINT key_;
  INT lparam_;
  COREWEBVIEW2_PHYSICAL_KEY_STATUS status_;
};

// One item of a context menu
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2contextmenuitem):
// Name is the English label in lower camel case ("saveAs" for "Save as"), CommandId the number
// a host gives back in SelectedCommandId.
class ContextMenuItem final
    : public ComObject<ICoreWebView2ContextMenuItem, &IID_ICoreWebView2ContextMenuItem> {
 public:
  ContextMenuItem(std::wstring item_name, std::wstring label, INT32 command_id,
                  COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind)
      : name(std::move(item_name)), command(command_id), label_(std::move(label)), kind_(kind) {}

  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* out) noexcept override {
    return give_string(name, out);
  }
  HRESULT STDMETHODCALLTYPE get_Label(LPWSTR* out) noexcept override {
    return give_string(label_, out);
  }
  HRESULT STDMETHODCALLTYPE get_CommandId(INT32* out) noexcept override {
    return give(command, out);
  }
  HRESULT STDMETHODCALLTYPE get_ShortcutKeyDescription(LPWSTR* out) noexcept override {
    return give_string(L"", out);
  }
  HRESULT STDMETHODCALLTYPE get_Icon(IStream** out) noexcept override {
    return give_object<IStream>(nullptr, out);
  }
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND* out) noexcept override {
    return give(kind_, out);
  }
  HRESULT STDMETHODCALLTYPE put_IsEnabled(BOOL value) noexcept override {
    enabled_ = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsEnabled(BOOL* out) noexcept override {
    return give<BOOL>(enabled_, out);
  }
  HRESULT STDMETHODCALLTYPE put_IsChecked(BOOL value) noexcept override {
    checked_ = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsChecked(BOOL* out) noexcept override {
    return give<BOOL>(checked_, out);
  }
  // Only submenus have children; the double's menus have none.
  HRESULT STDMETHODCALLTYPE
  get_Children(ICoreWebView2ContextMenuItemCollection** out) noexcept override {
    return give_object<ICoreWebView2ContextMenuItemCollection>(nullptr, out);
  }
  HRESULT STDMETHODCALLTYPE add_CustomItemSelected(ICoreWebView2CustomItemSelectedEventHandler*,
                                                   EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_CustomItemSelected(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }

  const std::wstring name;
  const INT32 command;

 private:
  std::wstring label_;
  COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind_;
  bool enabled_ = true;
  bool checked_ = false;
};

// The items of a context menu, which the host may remove from or insert into
// (icorewebview2contextmenuitemcollection); an index past the end is E_INVALIDARG.
class ContextMenuItems final : public ComObject<ICoreWebView2ContextMenuItemCollection,
                                                &IID_ICoreWebView2ContextMenuItemCollection> {
 public:
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* out) noexcept override {
    return give(static_cast<UINT32>(items.size()), out);
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index,
                                            ICoreWebView2ContextMenuItem** out) noexcept override {
    if (out == nullptr) return E_POINTER;
    if (index >= items.size()) return E_INVALIDARG;
    return give_object<ICoreWebView2ContextMenuItem>(items[index].get(), out);
  }
  HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 index) noexcept override {
    if (index >= items.size()) return E_INVALIDARG;
    items.erase(items.begin() + index);
    return S_OK;
  }
  // Only the runtime's own items can be put back here; a host's custom items come from
  // CreateContextMenuItem, which the double does not offer.
  HRESULT STDMETHODCALLTYPE
  InsertValueAtIndex(UINT32 index, ICoreWebView2ContextMenuItem* value) noexcept override {
    if (value == nullptr) return E_POINTER;
    if (index > items.size()) return E_INVALIDARG;
    return guarded([&] {
      const auto known = std::ranges::find_if(all, [&](const auto& item) {
        return static_cast<ICoreWebView2ContextMenuItem*>(item.get()) == value;
      });
      if (known == all.end()) return E_INVALIDARG;
      items.insert(items.begin() + index, *known);
      return S_OK;
    });
  }

  std::vector<ComPtr<ContextMenuItem>> items;
  std::vector<ComPtr<ContextMenuItem>> all;  // every item the menu began with
};

// What was right-clicked (icorewebview2contextmenutarget).
struct MenuTarget {
  COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND kind = COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_PAGE;
  bool editable = false;
  std::wstring page;
  std::wstring link;       // empty: no link
  std::wstring selection;  // empty: nothing selected
};

class ContextMenuTarget final
    : public ComObject<ICoreWebView2ContextMenuTarget, &IID_ICoreWebView2ContextMenuTarget> {
 public:
  explicit ContextMenuTarget(MenuTarget target) : target_(std::move(target)) {}

  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND* out) noexcept override {
    return give(target_.kind, out);
  }
  HRESULT STDMETHODCALLTYPE get_IsEditable(BOOL* out) noexcept override {
    return give<BOOL>(target_.editable, out);
  }
  HRESULT STDMETHODCALLTYPE get_IsRequestedForMainFrame(BOOL* out) noexcept override {
    return give<BOOL>(TRUE, out);
  }
  HRESULT STDMETHODCALLTYPE get_PageUri(LPWSTR* out) noexcept override {
    return give_string(target_.page, out);
  }
  HRESULT STDMETHODCALLTYPE get_FrameUri(LPWSTR* out) noexcept override {
    return give_string(target_.page, out);
  }
  HRESULT STDMETHODCALLTYPE get_HasLinkUri(BOOL* out) noexcept override {
    return give<BOOL>(!target_.link.empty(), out);
  }
  HRESULT STDMETHODCALLTYPE get_LinkUri(LPWSTR* out) noexcept override {
    return give_string(target_.link, out);
  }
  HRESULT STDMETHODCALLTYPE get_HasLinkText(BOOL* out) noexcept override {
    return give<BOOL>(!target_.link.empty(), out);
  }
  HRESULT STDMETHODCALLTYPE get_LinkText(LPWSTR* out) noexcept override {
    return give_string(target_.link, out);
  }
  HRESULT STDMETHODCALLTYPE get_HasSourceUri(BOOL* out) noexcept override {
    return give<BOOL>(FALSE, out);
  }
  HRESULT STDMETHODCALLTYPE get_SourceUri(LPWSTR* out) noexcept override {
    return give_string(L"", out);
  }
  HRESULT STDMETHODCALLTYPE get_HasSelection(BOOL* out) noexcept override {
    return give<BOOL>(!target_.selection.empty(), out);
  }
  HRESULT STDMETHODCALLTYPE get_SelectionText(LPWSTR* out) noexcept override {
    return give_string(target_.selection, out);
  }

 private:
  MenuTarget target_;
};

// ContextMenuRequested's args
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2contextmenurequestedeventargs):
// the runtime's menu for the target, which the host may change; Handled means the host shows
// its own menu and SelectedCommandId (-1 for none) names the item it chose.
class ContextMenuArgs final : public ComObject<ICoreWebView2ContextMenuRequestedEventArgs,
                                               &IID_ICoreWebView2ContextMenuRequestedEventArgs> {
 public:
  ContextMenuArgs(ComPtr<ContextMenuItems> menu, MenuTarget target)
      : items(std::move(menu)), target_(make<ContextMenuTarget>(std::move(target))) {}

  HRESULT STDMETHODCALLTYPE
  get_MenuItems(ICoreWebView2ContextMenuItemCollection** out) noexcept override {
    return give_object<ICoreWebView2ContextMenuItemCollection>(items.get(), out);
  }
  HRESULT STDMETHODCALLTYPE
  get_ContextMenuTarget(ICoreWebView2ContextMenuTarget** out) noexcept override {
    return give_object<ICoreWebView2ContextMenuTarget>(target_.get(), out);
  }
  HRESULT STDMETHODCALLTYPE get_Location(POINT* out) noexcept override {
    return give(POINT{10, 10}, out);
  }
  HRESULT STDMETHODCALLTYPE put_SelectedCommandId(INT32 value) noexcept override {
    selected = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SelectedCommandId(INT32* out) noexcept override {
    return give(selected, out);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) noexcept override {
    handled = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) noexcept override {
    return give<BOOL>(handled, out);
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) noexcept override {
    return outcome.defer(out, this);
  }

  ComPtr<ContextMenuItems> items;
  Outcome outcome;
  INT32 selected = -1;
  bool handled = false;

 private:
  ComPtr<ContextMenuTarget> target_;
};

// PermissionRequested's args
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2permissionrequestedeventargs):
// the page's address, the kind and whether a user's action asked; State DEFAULT leaves it to
// the runtime, which asks the user itself in a prompt naming the page's origin.
class PermissionArgs final : public ComObject<ICoreWebView2PermissionRequestedEventArgs,
                                              &IID_ICoreWebView2PermissionRequestedEventArgs> {
 public:
  PermissionArgs(std::wstring uri, COREWEBVIEW2_PERMISSION_KIND kind, bool user_initiated)
      : uri_(std::move(uri)), kind_(kind), user_initiated_(user_initiated) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) noexcept override {
    return give_string(uri_, out);
  }
  HRESULT STDMETHODCALLTYPE
  get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* out) noexcept override {
    return give(kind_, out);
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) noexcept override {
    return give<BOOL>(user_initiated_, out);
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* out) noexcept override {
    return give(state, out);
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) noexcept override {
    state = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) noexcept override {
    return outcome.defer(out, this);
  }

  Outcome outcome;
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;

 private:
  std::wstring uri_;
  COREWEBVIEW2_PERMISSION_KIND kind_;
  bool user_initiated_;
};

// ScriptDialogOpening's args
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2scriptdialogopeningeventargs):
// Accept is the OK button (Leave for beforeunload), ResultText the prompt's answer; without
// Accept the dialog was dismissed.
class ScriptDialogArgs final : public ComObject<ICoreWebView2ScriptDialogOpeningEventArgs,
                                                &IID_ICoreWebView2ScriptDialogOpeningEventArgs> {
 public:
  ScriptDialogArgs(std::wstring uri, COREWEBVIEW2_SCRIPT_DIALOG_KIND kind, std::wstring message,
                   std::wstring default_text)
      : uri_(std::move(uri)),
        kind_(kind),
        message_(std::move(message)),
        default_text_(std::move(default_text)) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) noexcept override {
    return give_string(uri_, out);
  }
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_SCRIPT_DIALOG_KIND* out) noexcept override {
    return give(kind_, out);
  }
  HRESULT STDMETHODCALLTYPE get_Message(LPWSTR* out) noexcept override {
    return give_string(message_, out);
  }
  HRESULT STDMETHODCALLTYPE Accept() noexcept override {
    accepted = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultText(LPWSTR* out) noexcept override {
    return give_string(default_text_, out);
  }
  HRESULT STDMETHODCALLTYPE get_ResultText(LPWSTR* out) noexcept override {
    return give_string(result, out);
  }
  HRESULT STDMETHODCALLTYPE put_ResultText(LPCWSTR value) noexcept override {
    return guarded([&] {
      result = text_of(value);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) noexcept override {
    return outcome.defer(out, this);
  }

  Outcome outcome;
  bool accepted = false;
  std::wstring result;

 private:
  std::wstring uri_;
  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind_;
  std::wstring message_;
  std::wstring default_text_;
};

// The runtime's own context menu for a target: the items its reference shows for a page, a link,
// a selection, an editable field and an image (names: the English label in lower camel case,
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2contextmenuitem#get_name).
std::vector<ComPtr<ContextMenuItem>> default_menu(const MenuTarget& target) {
  struct Entry {
    const wchar_t* name;
    const wchar_t* label;
  };
  static constexpr Entry separator{L"separator", L""};
  std::vector<Entry> entries;
  const auto add = [&](std::initializer_list<Entry> more) {
    entries.insert(entries.end(), more.begin(), more.end());
  };
  if (target.editable) {
    add({{L"emoji", L"Emoji"},
         separator,
         {L"undo", L"Undo"},
         {L"redo", L"Redo"},
         separator,
         {L"cut", L"Cut"},
         {L"copy", L"Copy"},
         {L"paste", L"Paste"},
         {L"pasteAndMatchStyle", L"Paste as plain text"},
         {L"selectAll", L"Select all"},
         separator,
         {L"spellCheck", L"Spelling suggestion"}});
  } else if (!target.link.empty()) {
    add({{L"openLinkInNewWindow", L"Open link in new window"},
         {L"saveLinkAs", L"Save link as"},
         {L"copyLink", L"Copy link"}});
  } else if (!target.selection.empty()) {
    add({{L"copy", L"Copy"}, separator, {L"print", L"Print"}});
  } else if (target.kind == COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_IMAGE) {
    add({{L"saveImageAs", L"Save image as"},
         {L"copyImage", L"Copy image"},
         {L"copyImageLink", L"Copy image link"}});
  } else {
    add({{L"back", L"Back"},
         {L"forward", L"Forward"},
         {L"reload", L"Reload"},
         separator,
         {L"saveAs", L"Save as"},
         {L"print", L"Print"}});
  }
  add({separator, {L"inspectElement", L"Inspect"}});
  std::vector<ComPtr<ContextMenuItem>> items;
  INT32 command = 0;
  for (const auto& entry : entries) {
    const bool is_separator = std::wstring_view(entry.name) == separator.name;
    items.push_back(make<ContextMenuItem>(entry.name, entry.label, ++command,
                                          is_separator
                                              ? COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR
                                              : COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND));
  }
  return items;
}

// ---------------------------------------------------------------------------------------------
// Downloads.

class DownloadOperation final
    : public ComObject<ICoreWebView2DownloadOperation, &IID_ICoreWebView2DownloadOperation> {
 public:
  DownloadOperation(std::wstring uri, std::wstring mime, std::wstring path)
      : result_path(std::move(path)), uri_(std::move(uri)), mime_(std::move(mime)) {}

  HRESULT STDMETHODCALLTYPE
  add_BytesReceivedChanged(ICoreWebView2BytesReceivedChangedEventHandler* h,
                           EventRegistrationToken* t) noexcept override {
    return bytes_changed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE
  remove_BytesReceivedChanged(EventRegistrationToken t) noexcept override {
    return bytes_changed_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE
  add_EstimatedEndTimeChanged(ICoreWebView2EstimatedEndTimeChangedEventHandler* h,
                              EventRegistrationToken* t) noexcept override {
    return end_time_changed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE
  remove_EstimatedEndTimeChanged(EventRegistrationToken t) noexcept override {
    return end_time_changed_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_StateChanged(ICoreWebView2StateChangedEventHandler* h,
                                             EventRegistrationToken* t) noexcept override {
    return state_changed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_StateChanged(EventRegistrationToken t) noexcept override {
    return state_changed_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) noexcept override {
    return give_string(uri_, out);
  }
  HRESULT STDMETHODCALLTYPE get_ContentDisposition(LPWSTR* out) noexcept override {
    return give_string(L"", out);
  }
  HRESULT STDMETHODCALLTYPE get_MimeType(LPWSTR* out) noexcept override {
    return give_string(mime_, out);
  }
  HRESULT STDMETHODCALLTYPE get_TotalBytesToReceive(INT64* out) noexcept override {
    return give(total_, out);
  }
  HRESULT STDMETHODCALLTYPE get_BytesReceived(INT64* out) noexcept override {
    return give(received_, out);
  }
  HRESULT STDMETHODCALLTYPE get_EstimatedEndTime(LPWSTR*) noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) noexcept override {
    return give_string(result_path, out);
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_DOWNLOAD_STATE* out) noexcept override {
    return give(state_, out);
  }
  HRESULT STDMETHODCALLTYPE
  get_InterruptReason(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON* out) noexcept override {
    return give(reason_, out);
  }
  HRESULT STDMETHODCALLTYPE Cancel() noexcept override {
    record("download-cancel");
    state_ = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
    reason_ = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Pause() noexcept override {
    record("download-pause");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Resume() noexcept override {
    record("download-resume");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CanResume(BOOL*) noexcept override { return E_NOTIMPL; }

  // A change of state: BytesReceivedChanged (when bytes are given), then StateChanged.
  // Completed: the runtime has written the file at ResultFilePath, over whatever was there
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2downloadstartingeventargs#put_resultfilepath);
  // the double writes that many bytes ('x'), and where it cannot, the download is interrupted
  // with FILE_FAILED instead. Interrupted: with `reason`, NETWORK_FAILED by default; an
  // interruption for SERVER_NO_RANGE, FILE_HASH_MISMATCH or FILE_TOO_SHORT may be followed by
  // InProgress again without any call of the host's
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2downloadoperation#get_canresume).
  void change(COREWEBVIEW2_DOWNLOAD_STATE state, std::optional<INT64> bytes,
              COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason) {
    if (bytes) {
      total_ = received_ = *bytes;
      bytes_changed_.raise(static_cast<ICoreWebView2DownloadOperation*>(this), nullptr);
    }
    reason_ = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
    if (state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED && !write_result(received_)) {
      state = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
      reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_FAILED;
    }
    if (state == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED) reason_ = reason;
    state_ = state;
    state_changed_.raise(static_cast<ICoreWebView2DownloadOperation*>(this), nullptr);
  }

  std::wstring result_path;

 private:
  bool write_result(INT64 bytes) const {
    // The extended-length form, as the runtime writes paths of any length.
    std::wstring path = result_path;
    if (path.size() >= MAX_PATH && path.size() > 2 && path[1] == L':') path = L"\\\\?\\" + path;
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const std::string content(static_cast<std::size_t>(std::max<INT64>(bytes, 0)), 'x');
    DWORD written = 0;
    const bool ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written,
                              nullptr) != FALSE &&
                    written == content.size();
    CloseHandle(file);
    return ok;
  }

  std::wstring uri_;
  std::wstring mime_;
  INT64 total_ = -1;  // unknown, as without a Content-Length
  INT64 received_ = 0;
  COREWEBVIEW2_DOWNLOAD_STATE state_ = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
  COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason_ = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
  EventHandlers<ICoreWebView2BytesReceivedChangedEventHandler> bytes_changed_{
      "BytesReceivedChanged"};
  EventHandlers<ICoreWebView2EstimatedEndTimeChangedEventHandler> end_time_changed_{
      "EstimatedEndTimeChanged"};
  EventHandlers<ICoreWebView2StateChangedEventHandler> state_changed_{"StateChanged"};
};

// The ResultFilePath the runtime proposes
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2downloadstartingeventargs#get_resultfilepath):
// its default folder and the download's name, numbered "name (1).ext", "name (2).ext", ... while
// a file of that name is there, as the browser numbers its downloads.
std::wstring numbered_proposal(std::wstring path) {
  constexpr int most_copies = 10000;
  const std::filesystem::path proposed(path);
  std::error_code error;
  if (!std::filesystem::exists(proposed, error)) return path;
  const std::wstring stem = proposed.stem().wstring();
  const std::wstring extension = proposed.extension().wstring();
  for (int n = 1; n < most_copies; ++n) {
    const auto candidate =
        proposed.parent_path() / (stem + L" (" + std::to_wstring(n) + L")" + extension);
    if (!std::filesystem::exists(candidate, error)) return candidate.wstring();
  }
  return path;
}

class DownloadStartingArgs final : public ComObject<ICoreWebView2DownloadStartingEventArgs,
                                                    &IID_ICoreWebView2DownloadStartingEventArgs> {
 public:
  DownloadStartingArgs(ComPtr<DownloadOperation> operation, std::wstring path)
      : result_path(std::move(path)), operation_(std::move(operation)) {}

  HRESULT STDMETHODCALLTYPE
  get_DownloadOperation(ICoreWebView2DownloadOperation** out) noexcept override {
    return give_object<ICoreWebView2DownloadOperation>(operation_.get(), out);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) noexcept override {
    return give<BOOL>(cancel, out);
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) noexcept override {
    cancel = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) noexcept override {
    return give_string(result_path, out);
  }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR value) noexcept override {
    if (value == nullptr) return E_POINTER;
    return guarded([&] {
      result_path = value;
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) noexcept override {
    return give<BOOL>(handled, out);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) noexcept override {
    handled = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) noexcept override {
    return E_NOTIMPL;
  }

  bool cancel = false;
  bool handled = false;
  std::wstring result_path;

 private:
  ComPtr<DownloadOperation> operation_;
};

// What SourceChanged carries
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2sourcechangedeventargs):
// whether the page is a new document or the same one under another address (a fragment).
class SourceChangedArgs final : public ComObject<ICoreWebView2SourceChangedEventArgs,
                                                 &IID_ICoreWebView2SourceChangedEventArgs> {
 public:
  explicit SourceChangedArgs(bool new_document) : new_document_(new_document) {}

  HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* out) noexcept override {
    return give<BOOL>(new_document_, out);
  }

 private:
  bool new_document_;
};

// What ContentLoading carries
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2contentloadingeventargs):
// the navigation whose content starts loading, and whether it is the runtime's error page.
class ContentLoadingArgs final : public ComObject<ICoreWebView2ContentLoadingEventArgs,
                                                  &IID_ICoreWebView2ContentLoadingEventArgs> {
 public:
  ContentLoadingArgs(UINT64 id, bool error_page) : id_(id), error_page_(error_page) {}

  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* out) noexcept override {
    return give<BOOL>(error_page_, out);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) noexcept override {
    return give(id_, out);
  }

 private:
  UINT64 id_;
  bool error_page_;
};

// What the runtime answers once a web view or a frame is gone: "all methods fail"
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2controller#close).
constexpr HRESULT invalid_state = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// The server redirects the double plays: a navigation to a key is redirected to its value, as
// a server's 3xx answer would. Never destroyed, like the channel.
std::map<std::wstring, std::wstring>& server_redirects() {
  static auto* const redirects = new std::map<std::wstring, std::wstring>;
  return *redirects;
}
// Chromium follows at most this many redirects in one navigation.
constexpr int most_redirects = 20;

// Addresses whose loads fail at the network level (an `unreachable` command): a pattern as in
// the resource filters, the error to report and how many loads are still to fail (-1: all).
struct Unreachable {
  std::wstring pattern;
  COREWEBVIEW2_WEB_ERROR_STATUS status;
  int times;
};
std::vector<Unreachable>& unreachable_addresses() {
  static auto* const addresses = new std::vector<Unreachable>;
  return *addresses;
}
// The error a load of `uri` ends in, counting it against the rule that says so.
std::optional<COREWEBVIEW2_WEB_ERROR_STATUS> take_failure(std::wstring_view uri) {
  auto& rules = unreachable_addresses();
  const auto rule =
      std::ranges::find_if(rules, [&](const auto& r) { return wildcard_match(r.pattern, uri); });
  if (rule == rules.end()) return std::nullopt;
  const auto status = rule->status;
  if (rule->times > 0) {
    --rule->times;
    if (rule->times == 0) rules.erase(rule);
  }
  return status;
}

// A navigation's NavigationStarting, raised again with the same id and IsRedirected for every
// server redirect on its way
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#add_navigationstarting:
// "Redirects trigger this operation as well, and the navigation id is the same as the original
// one"); a cancel at any step ends it and leaves the current page as it is
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2navigationstartingeventargs#get_cancel).
// `raise` runs the handlers for one step (false once nothing is left to navigate);
// `redirect_record` names the record of each redirect step.
struct NavigationOutcome {
  UINT64 id = 0;
  bool cancelled = false;
  std::wstring uri;  // where it arrived, or where it was cancelled
};
template <class Raise>
NavigationOutcome run_navigation(
    std::wstring uri, bool redirected, bool user_initiated, const Raise& raise,
    std::string_view redirect_record,
    COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT) {
  const UINT64 id = channel().next_navigation_id++;
  for (int hop = 0;; ++hop) {
    const auto args = make<NavigationStartingArgs>(uri, redirected, user_initiated, id, kind);
    const bool live = raise(args.get());
    if (hop > 0) {
      record(std::string(redirect_record) + " " + field(uri) + (args->cancel ? " 1" : " 0"));
    }
    if (!live || args->cancel) return {id, true, std::move(uri)};
    const auto next = server_redirects().find(uri);
    // Past the limit the navigation fails, as with too many redirects.
    if (next == server_redirects().end()) return {id, false, std::move(uri)};
    if (hop == most_redirects) return {id, true, std::move(uri)};
    uri = next->second;
    redirected = true;
  }
}

// ---------------------------------------------------------------------------------------------
// Frames.

class Frame;

// What FrameCreated carries: the new frame
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2framecreatedeventargs).
class FrameCreatedArgs final : public ComObject<ICoreWebView2FrameCreatedEventArgs,
                                                &IID_ICoreWebView2FrameCreatedEventArgs> {
 public:
  explicit FrameCreatedArgs(ICoreWebView2Frame* frame) : frame_(frame) {}

  HRESULT STDMETHODCALLTYPE get_Frame(ICoreWebView2Frame** out) noexcept override {
    return give_object(frame_.get(), out);
  }

 private:
  ComPtr<ICoreWebView2Frame> frame_;
};

// An iframe of the page
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2frame and its
// later interfaces up to ICoreWebView2Frame7):
// - its NavigationStarting runs for its own navigations, after the web view's
//   FrameNavigationStarting, with the same args; the web view's NavigationStarting never does;
// - a page script in it that calls window.chrome.webview.postMessage raises its
//   WebMessageReceived, not the web view's (icorewebview2frame2#add_webmessagereceived), and its
//   PostWebMessageAs* answer the script in it;
// - FrameCreated on it is raised for its direct child frames (icorewebview2frame7), as the web
//   view's is for the top document's;
// - when it goes (its parent loads another document, the page's process exits, the web view
//   closes) Destroyed runs, IsDestroyed is TRUE, its handlers are let go and its methods fail.
class Frame final
    : public ComObject<ICoreWebView2Frame7, &IID_ICoreWebView2Frame, &IID_ICoreWebView2Frame2,
                       &IID_ICoreWebView2Frame3, &IID_ICoreWebView2Frame4, &IID_ICoreWebView2Frame5,
                       &IID_ICoreWebView2Frame6, &IID_ICoreWebView2Frame7> {
 public:
  Frame(UINT32 frame_id, UINT32 parent_id, std::wstring name)
      : id(frame_id), parent(parent_id), name_(std::move(name)) {}

  const UINT32 id;
  const UINT32 parent;  // 0: the top document

  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* out) noexcept override {
    return destroyed_ ? invalid_state : give_string(name_, out);
  }
  HRESULT STDMETHODCALLTYPE add_NameChanged(ICoreWebView2FrameNameChangedEventHandler*,
                                            EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NameChanged(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScriptWithOrigins(LPCWSTR, VARIANT*, UINT32,
                                                             LPCWSTR*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_Destroyed(ICoreWebView2FrameDestroyedEventHandler* h,
                                          EventRegistrationToken* t) noexcept override {
    return destroyed_ ? invalid_state : destroyed_handlers_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_Destroyed(EventRegistrationToken t) noexcept override {
    return destroyed_ ? invalid_state : destroyed_handlers_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE IsDestroyed(BOOL* out) noexcept override {
    return give<BOOL>(destroyed_, out);
  }

  // ICoreWebView2Frame2
  HRESULT STDMETHODCALLTYPE
  add_NavigationStarting(ICoreWebView2FrameNavigationStartingEventHandler* h,
                         EventRegistrationToken* t) noexcept override {
    return destroyed_ ? invalid_state : navigation_starting_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken t) noexcept override {
    return destroyed_ ? invalid_state : navigation_starting_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2FrameContentLoadingEventHandler*,
                                               EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  add_NavigationCompleted(ICoreWebView2FrameNavigationCompletedEventHandler*,
                          EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_DOMContentLoaded(ICoreWebView2FrameDOMContentLoadedEventHandler*,
                                                 EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_DOMContentLoaded(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) noexcept override {
    return post_message("frame-post-json", json);
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) noexcept override {
    return post_message("frame-post-string", text);
  }
  HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(ICoreWebView2FrameWebMessageReceivedEventHandler* h,
                         EventRegistrationToken* t) noexcept override {
    return destroyed_ ? invalid_state : web_message_received_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) noexcept override {
    return destroyed_ ? invalid_state : web_message_received_.remove(t);
  }

  // ICoreWebView2Frame3
  HRESULT STDMETHODCALLTYPE
  add_PermissionRequested(ICoreWebView2FramePermissionRequestedEventHandler*,
                          EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }

  // ICoreWebView2Frame4
  HRESULT STDMETHODCALLTYPE PostSharedBufferToScript(ICoreWebView2SharedBuffer*,
                                                     COREWEBVIEW2_SHARED_BUFFER_ACCESS,
                                                     LPCWSTR) noexcept override {
    return E_NOTIMPL;
  }

  // ICoreWebView2Frame5
  HRESULT STDMETHODCALLTYPE get_FrameId(UINT32* out) noexcept override { return give(id, out); }

  // ICoreWebView2Frame6
  HRESULT STDMETHODCALLTYPE
  add_ScreenCaptureStarting(ICoreWebView2FrameScreenCaptureStartingEventHandler*,
                            EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ScreenCaptureStarting(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }

  // ICoreWebView2Frame7
  HRESULT STDMETHODCALLTYPE add_FrameCreated(ICoreWebView2FrameChildFrameCreatedEventHandler* h,
                                             EventRegistrationToken* t) noexcept override {
    return destroyed_ ? invalid_state : frame_created_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameCreated(EventRegistrationToken t) noexcept override {
    return destroyed_ ? invalid_state : frame_created_.remove(t);
  }

  // What the web view raises on the frame.
  bool destroyed() const { return destroyed_; }
  void child_created(Frame& child) {
    const auto args = make<FrameCreatedArgs>(static_cast<ICoreWebView2Frame*>(&child));
    frame_created_.raise(self(), args.get());
  }
  // The frame's own handlers for one step of its navigation; false once it is gone.
  bool navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
    if (destroyed_) return false;
    navigation_starting_.raise(self(), args);
    return !destroyed_;
  }
  void message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    web_message_received_.raise(self(), args);
  }
  // Destroyed runs unless the web view is closing, which lets go of every handler first.
  void destroy(bool raise) {
    if (destroyed_) return;
    destroyed_ = true;
    record("frame-destroyed " + std::to_string(id));
    if (raise) destroyed_handlers_.raise(self(), nullptr);
    destroyed_handlers_.clear();
    navigation_starting_.clear();
    web_message_received_.clear();
    frame_created_.clear();
  }

 private:
  ICoreWebView2Frame* self() { return this; }
  HRESULT post_message(std::string_view what, LPCWSTR text) noexcept {
    if (text == nullptr) return E_POINTER;
    if (destroyed_) return invalid_state;
    return guarded([&] {
      record(std::string(what) + " " + std::to_string(id) + " " + field(text));
      return S_OK;
    });
  }

  std::wstring name_;
  bool destroyed_ = false;
  EventHandlers<ICoreWebView2FrameDestroyedEventHandler> destroyed_handlers_{"Frame.Destroyed"};
  EventHandlers<ICoreWebView2FrameNavigationStartingEventHandler> navigation_starting_{
      "Frame.NavigationStarting"};
  EventHandlers<ICoreWebView2FrameWebMessageReceivedEventHandler> web_message_received_{
      "Frame.WebMessageReceived"};
  EventHandlers<ICoreWebView2FrameChildFrameCreatedEventHandler> frame_created_{
      "Frame.FrameCreated"};
};

// ---------------------------------------------------------------------------------------------
// The web view.

class WebView;
WebView* current_view = nullptr;  // the newest web view not closed; commands act on it
// Every web view not closed, oldest first: a browser process that exits takes all of them.
std::vector<WebView*>& open_views() {
  static auto* const views = new std::vector<WebView*>;
  return *views;
}

// The operation of the last "download" command; never destroyed, like the channel.
ComPtr<DownloadOperation>& last_download() {
  static auto* const operation = new ComPtr<DownloadOperation>;
  return *operation;
}

class Controller;

class WebView final
    : public ComObject<ICoreWebView2_11, &IID_ICoreWebView2, &IID_ICoreWebView2_2,
                       &IID_ICoreWebView2_3, &IID_ICoreWebView2_4, &IID_ICoreWebView2_5,
                       &IID_ICoreWebView2_6, &IID_ICoreWebView2_7, &IID_ICoreWebView2_8,
                       &IID_ICoreWebView2_9, &IID_ICoreWebView2_10, &IID_ICoreWebView2_11> {
 public:
  WebView() {
    current_view = this;
    open_views().push_back(this);
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) noexcept override {
    if (closed_) return invalid_state;
    return give_object<ICoreWebView2Settings>(settings_.get(), out);
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) noexcept override {
    if (closed_) return invalid_state;
    return give_string(source_, out);
  }
  // Navigate
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#navigate)
  // starts a navigation like any other, whose events run later, from the loop
  // (https://learn.microsoft.com/microsoft-edge/webview2/concepts/navigation-events): first
  // NavigationStarting, where the host may cancel it; Source changes only if it goes on. A
  // navigation within the same document (only the fragment differs) raises no NavigationStarting.
  // The double has no network: the navigation then simply arrives.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) noexcept override {
    if (closed_) return invalid_state;
    if (uri == nullptr) return E_POINTER;
    return guarded([&] {
      std::wstring target = uri;
      record("navigate " + field(target));
      post([view = ComPtr<WebView>(this), target = std::move(target)] {
        view->navigation_from_navigate(target);
      });
      return S_OK;
    });
  }
  // The string's document is a page like any other: it takes an entry in the history.
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) noexcept override {
    if (closed_) return invalid_state;
    if (html == nullptr) return E_POINTER;
    return guarded([&] {
      source_ = L"about:blank";
      record("navigate-to-string " + field(html));
      push_history(source_);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) noexcept override {
    if (closed_) return invalid_state;
    return navigation_starting_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken t) noexcept override {
    if (closed_) return invalid_state;
    return navigation_starting_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* h,
                                               EventRegistrationToken* t) noexcept override {
    if (closed_) return invalid_state;
    return content_loading_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken t) noexcept override {
    if (closed_) return invalid_state;
    return content_loading_.remove(t);
  }
  // SourceChanged: Source became another address, a new document's or the same one's
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#add_sourcechanged).
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler* h,
                                              EventRegistrationToken* t) noexcept override {
    if (closed_) return invalid_state;
    return source_changed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken t) noexcept override {
    if (closed_) return invalid_state;
    return source_changed_.remove(t);
  }
  // HistoryChanged: the back/forward list changed, so CanGoBack or CanGoForward may have
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#add_historychanged).
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler* h,
                                               EventRegistrationToken* t) noexcept override {
    if (closed_) return invalid_state;
    return history_changed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken t) noexcept override {
    if (closed_) return invalid_state;
    return history_changed_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventRegistrationToken* t) noexcept override {
    if (closed_) return invalid_state;
    return navigation_completed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken t) noexcept override {
    if (closed_) return invalid_state;
    return navigation_completed_.remove(t);
  }
  // FrameNavigationStarting: a child frame's navigations, before the frame's own
  // NavigationStarting, with the same args
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#add_framenavigationstarting).
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* h, EventRegistrationToken* t) noexcept override {
    if (closed_) return invalid_state;
    return frame_navigation_starting_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE
  remove_FrameNavigationStarting(EventRegistrationToken t) noexcept override {
    if (closed_) return invalid_state;
    return frame_navigation_starting_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(
      ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  remove_FrameNavigationCompleted(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }
  // ScriptDialogOpening: raised for alert, confirm, prompt and beforeunload only while
  // AreDefaultScriptDialogsEnabled is off; otherwise the runtime shows its own dialog
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#add_scriptdialogopening).
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler* h,
                                                    EventRegistrationToken* t) noexcept override {
    if (closed_) return invalid_state;
    return script_dialog_opening_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken t) noexcept override {
    if (closed_) return invalid_state;
    return script_dialog_opening_.remove(t);
  }
  // PermissionRequested: a page asks for a permission; a state left at DEFAULT is the
  // runtime's own prompt
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#add_permissionrequested).
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                    EventRegistrationToken* t) noexcept override {
    if (closed_) return invalid_state;
    return permission_requested_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken t) noexcept override {
    if (closed_) return invalid_state;
    return permission_requested_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) noexcept override {
    if (closed_) return invalid_state;
    return process_failed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken t) noexcept override {
    if (closed_) return invalid_state;
    return process_failed_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) noexcept override {
    if (closed_) return invalid_state;
    if (script == nullptr) return E_POINTER;
    return guarded([&] {
      record("script " + field(script));
      const std::wstring id = std::to_wstring(++scripts_);
      // Completes later, as the runtime does: a shell must not count on the id at once.
      if (handler != nullptr) {
        post([handler = ComPtr(handler), id] { handler->Invoke(S_OK, id.c_str()); });
      }
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                 ICoreWebView2CapturePreviewCompletedHandler*) noexcept override {
    return E_NOTIMPL;
  }
  // Reloads the current page as navigating to its address would, navigation events and all
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#reload):
  // later, from the loop, a NavigationStarting for Source, which the host may cancel.
  HRESULT STDMETHODCALLTYPE Reload() noexcept override {
    if (closed_) return invalid_state;
    return guarded([&] {
      record("reload");
      post([view = ComPtr<WebView>(this)] { view->navigation_from_reload(); });
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) noexcept override {
    if (closed_) return invalid_state;
    if (json == nullptr) return E_POINTER;
    return guarded([&] {
      record("post-json " + field(json));
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) noexcept override {
    if (closed_) return invalid_state;
    if (text == nullptr) return E_POINTER;
    return guarded([&] {
      record("post-string " + field(text));
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) noexcept override {
    if (closed_) return invalid_state;
    return web_message_received_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) noexcept override {
    if (closed_) return invalid_state;
    return web_message_received_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
      LPCWSTR, LPCWSTR,
      ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) noexcept override { return E_NOTIMPL; }
  // The back/forward list
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#goback):
  // GoBack and GoForward start a history navigation, later from the loop, whose
  // NavigationStarting (kind BACK_OR_FORWARD) the host may cancel; with nowhere to go they do
  // nothing.
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* out) noexcept override {
    if (closed_) return invalid_state;
    return give<BOOL>(can_go(-1), out);
  }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* out) noexcept override {
    if (closed_) return invalid_state;
    return give<BOOL>(can_go(1), out);
  }
  HRESULT STDMETHODCALLTYPE GoBack() noexcept override {
    if (closed_) return invalid_state;
    return guarded([&] {
      record("go-back");
      go(-1);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE GoForward() noexcept override {
    if (closed_) return invalid_state;
    return guarded([&] {
      record("go-forward");
      go(1);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(
      LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stop() noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) noexcept override {
    if (closed_) return invalid_state;
    return new_window_requested_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken t) noexcept override {
    if (closed_) return invalid_state;
    return new_window_requested_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE
  add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler* h,
                           EventRegistrationToken* t) noexcept override {
    if (closed_) return invalid_state;
    return document_title_changed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE
  remove_DocumentTitleChanged(EventRegistrationToken t) noexcept override {
    if (closed_) return invalid_state;
    return document_title_changed_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() noexcept override { return E_NOTIMPL; }
  // An element of the page entered or left fullscreen; the runtime only fills the web view's
  // bounds with it, the host decides what the window does
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#add_containsfullscreenelementchanged).
  HRESULT STDMETHODCALLTYPE
  add_ContainsFullScreenElementChanged(ICoreWebView2ContainsFullScreenElementChangedEventHandler* h,
                                       EventRegistrationToken* t) noexcept override {
    if (closed_) return invalid_state;
    return full_screen_changed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE
  remove_ContainsFullScreenElementChanged(EventRegistrationToken t) noexcept override {
    if (closed_) return invalid_state;
    return full_screen_changed_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* out) noexcept override {
    if (closed_) return invalid_state;
    return give<BOOL>(full_screen_, out);
  }
  HRESULT STDMETHODCALLTYPE
  add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                           EventRegistrationToken* t) noexcept override {
    if (closed_) return invalid_state;
    return web_resource_requested_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE
  remove_WebResourceRequested(EventRegistrationToken t) noexcept override {
    if (closed_) return invalid_state;
    return web_resource_requested_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) noexcept override {
    if (closed_) return invalid_state;
    if (uri == nullptr) return E_POINTER;
    return guarded([&] {
      filters_.emplace_back(uri, context);
      record("filter " + field(uri) + " " + std::to_string(static_cast<int>(context)));
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
      const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler*,
                                                     EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }

  // ICoreWebView2_2
  HRESULT STDMETHODCALLTYPE
  add_WebResourceResponseReceived(ICoreWebView2WebResourceResponseReceivedEventHandler*,
                                  EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  remove_WebResourceResponseReceived(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  NavigateWithWebResourceRequest(ICoreWebView2WebResourceRequest*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_DOMContentLoaded(ICoreWebView2DOMContentLoadedEventHandler*,
                                                 EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_DOMContentLoaded(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager**) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment**) noexcept override {
    return E_NOTIMPL;
  }

  // ICoreWebView2_3
  HRESULT STDMETHODCALLTYPE TrySuspend(ICoreWebView2TrySuspendCompletedHandler*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Resume() noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL*) noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(
      LPCWSTR, LPCWSTR, COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ClearVirtualHostNameToFolderMapping(LPCWSTR) noexcept override {
    return E_NOTIMPL;
  }

  // ICoreWebView2_4
  // FrameCreated: an iframe of the top document; those nested deeper are raised on their
  // parent frame
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2_4#add_framecreated,
  // icorewebview2frame7#add_framecreated).
  HRESULT STDMETHODCALLTYPE add_FrameCreated(ICoreWebView2FrameCreatedEventHandler* h,
                                             EventRegistrationToken* t) noexcept override {
    if (closed_) return invalid_state;
    return frame_created_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameCreated(EventRegistrationToken t) noexcept override {
    if (closed_) return invalid_state;
    return frame_created_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* h,
                                                 EventRegistrationToken* t) noexcept override {
    if (closed_) return invalid_state;
    return download_starting_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken t) noexcept override {
    if (closed_) return invalid_state;
    return download_starting_.remove(t);
  }

  // ICoreWebView2_5 to _10: not played.
  HRESULT STDMETHODCALLTYPE
  add_ClientCertificateRequested(ICoreWebView2ClientCertificateRequestedEventHandler*,
                                 EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  remove_ClientCertificateRequested(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OpenTaskManagerWindow() noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PrintToPdf(LPCWSTR, ICoreWebView2PrintSettings*,
                                       ICoreWebView2PrintToPdfCompletedHandler*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_IsMutedChanged(ICoreWebView2IsMutedChangedEventHandler*,
                                               EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_IsMutedChanged(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_IsMuted(BOOL*) noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsMuted(BOOL) noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  add_IsDocumentPlayingAudioChanged(ICoreWebView2IsDocumentPlayingAudioChangedEventHandler*,
                                    EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  remove_IsDocumentPlayingAudioChanged(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_IsDocumentPlayingAudio(BOOL*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_IsDefaultDownloadDialogOpenChanged(
      ICoreWebView2IsDefaultDownloadDialogOpenChangedEventHandler*,
      EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  remove_IsDefaultDownloadDialogOpenChanged(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_IsDefaultDownloadDialogOpen(BOOL*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OpenDefaultDownloadDialog() noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CloseDefaultDownloadDialog() noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DefaultDownloadDialogCornerAlignment(
      COREWEBVIEW2_DEFAULT_DOWNLOAD_DIALOG_CORNER_ALIGNMENT*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultDownloadDialogCornerAlignment(
      COREWEBVIEW2_DEFAULT_DOWNLOAD_DIALOG_CORNER_ALIGNMENT) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultDownloadDialogMargin(POINT*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultDownloadDialogMargin(POINT) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  add_BasicAuthenticationRequested(ICoreWebView2BasicAuthenticationRequestedEventHandler*,
                                   EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  remove_BasicAuthenticationRequested(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }

  // ICoreWebView2_11
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethodForSession(
      LPCWSTR, LPCWSTR, LPCWSTR,
      ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) noexcept override {
    return E_NOTIMPL;
  }
  // ContextMenuRequested: the user asked for a context menu and the page did not cancel its
  // contextmenu event
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2_11#add_contextmenurequested).
  HRESULT STDMETHODCALLTYPE
  add_ContextMenuRequested(ICoreWebView2ContextMenuRequestedEventHandler* h,
                           EventRegistrationToken* t) noexcept override {
    if (closed_) return invalid_state;
    return context_menu_requested_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE
  remove_ContextMenuRequested(EventRegistrationToken t) noexcept override {
    if (closed_) return invalid_state;
    return context_menu_requested_.remove(t);
  }

  bool is_closed() const { return closed_; }
  Settings& settings() { return *settings_.get(); }
  // The controller of this web view while it has one (it sets and clears this).
  Controller* controller = nullptr;

  // What the runtime does on its own when the user asks to go back or forward (a key, a mouse
  // button, a swipe, a menu item): the same as GoBack and GoForward.
  void user_goes(int step) { go(step); }

  // Commands from the test; each gives its "done" line.

  std::string navigation_starting(std::wstring uri, bool redirected, bool user_initiated) {
    return std::string("done cancel=") +
           (start_navigation(std::move(uri), redirected, user_initiated) ? "1" : "0");
  }

  // ProcessFailed
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2processfailedeventargs,
  // COREWEBVIEW2_PROCESS_FAILED_KIND): a render process that exited takes the page's frames with
  // it; a browser process that exited takes every web view of the process, which is closed by
  // the time its handlers run ("The WebView automatically moves to the Closed state"). The
  // environment stays: a new controller binds a new browser process.
  std::string process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    const auto args = make<ProcessFailedArgs>(kind);
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      record("browser-exited");
      const auto views = open_views();
      std::vector<ComPtr<WebView>> kept;
      for (WebView* view : views) {
        kept.emplace_back(view);
        view->closed_ = true;
        view->destroy_frames(0, false);
      }
      for (WebView* view : views) {
        view->process_failed_.raise(view->self(), args.get());
        view->close();
      }
      return "done";
    }
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) destroy_frames(0);
    process_failed_.raise(self(), args.get());
    return "done";
  }

  // A server redirect from one address to another, for every navigation from then on.
  static std::string server_redirect(std::wstring from, std::wstring to) {
    server_redirects().insert_or_assign(std::move(from), std::move(to));
    return "done";
  }

  // A new iframe in the top document (parent 0) or in a frame.
  std::string frame_created(UINT32 parent, std::wstring name) {
    Frame* parent_frame = nullptr;
    if (parent != 0) {
      parent_frame = find_frame(parent);
      if (parent_frame == nullptr) return "done error=no-frame";
    }
    const UINT32 id = ++channel().last_frame_id;
    auto frame = make<Frame>(id, parent, std::move(name));
    frames_.push_back(frame);
    if (parent_frame != nullptr) {
      parent_frame->child_created(*frame.get());
    } else {
      const auto args = make<FrameCreatedArgs>(static_cast<ICoreWebView2Frame*>(frame.get()));
      frame_created_.raise(self(), args.get());
    }
    return "done frame=" + std::to_string(id);
  }

  // A navigation of a frame: the web view's FrameNavigationStarting, then the frame's own
  // NavigationStarting, sharing the args; a new document there takes the frame's children.
  std::string frame_navigation_starting(UINT32 id, std::wstring uri, bool user_initiated) {
    const ComPtr<Frame> frame(find_frame(id));
    if (!frame) return "done error=no-frame";
    const auto outcome = run_navigation(
        std::move(uri), false, user_initiated,
        [&](ICoreWebView2NavigationStartingEventArgs* args) {
          frame_navigation_starting_.raise(self(), args);
          return !closed_ && frame->navigation_starting(args);
        },
        "frame-redirected");
    if (!outcome.cancelled) destroy_frames(id);
    return std::string("done cancel=") + (outcome.cancelled ? "1" : "0");
  }

  std::string frame_message(UINT32 id, std::wstring source, std::wstring json) {
    const ComPtr<Frame> frame(find_frame(id));
    if (!frame) return "done error=no-frame";
    if (!settings_->flag("IsWebMessageEnabled")) return "done disabled";
    const auto args = make<WebMessageArgs>(std::move(source), std::move(json));
    frame->message(args.get());
    return "done";
  }

  // An iframe removed from its document, with the frames inside it.
  std::string frame_destroyed(UINT32 id) {
    const ComPtr<Frame> frame(find_frame(id));
    if (!frame) return "done error=no-frame";
    destroy_frame(frame, true);
    return "done";
  }

  std::string hold_navigations(bool hold) {
    holding_ = hold;
    return "done";
  }

  // The held navigation arrives.
  std::string navigation_arrive() {
    if (!held_) return "done error=none-held";
    const auto outcome = std::move(*held_);
    held_.reset();
    finish(outcome, held_new_entry_);
    return "done";
  }

  // A page's alert, confirm, prompt or beforeunload dialog. With AreDefaultScriptDialogsEnabled
  // on the runtime shows its own ("<origin> says") and raises nothing; otherwise the handlers
  // decide, now or at their deferral's Complete.
  std::string script_dialog(COREWEBVIEW2_SCRIPT_DIALOG_KIND kind, std::wstring message,
                            std::wstring default_text) {
    const std::string kind_number = std::to_string(static_cast<int>(kind));
    if (settings_->flag("AreDefaultScriptDialogsEnabled")) {
      record("script-dialog-default " + kind_number);
      return "done";
    }
    const auto args =
        make<ScriptDialogArgs>(source_, kind, std::move(message), std::move(default_text));
    ScriptDialogArgs* raw = args.get();
    args->outcome.decide = [raw, kind_number] {
      record("script-dialog-closed " + kind_number + (raw->accepted ? " 1 " : " 0 ") +
             field(raw->result));
    };
    script_dialog_opening_.raise(self(),
                                 static_cast<ICoreWebView2ScriptDialogOpeningEventArgs*>(raw));
    args->outcome.handlers_done();
    return args->outcome.deferred ? "done deferred" : "done";
  }

  // A page's request for a permission; the state the handlers leave (DEFAULT: the runtime's
  // own prompt) is recorded when decided.
  std::string permission(COREWEBVIEW2_PERMISSION_KIND kind, std::wstring uri, bool user_initiated) {
    const auto args = make<PermissionArgs>(std::move(uri), kind, user_initiated);
    PermissionArgs* raw = args.get();
    args->outcome.decide = [raw, kind] {
      static constexpr std::array<std::string_view, 3> states = {"prompt", "allow", "deny"};
      const auto state = static_cast<std::size_t>(raw->state);
      record("permission-decided " + std::to_string(static_cast<int>(kind)) + " " +
             std::string(state < states.size() ? states[state] : "other"));
    };
    permission_requested_.raise(self(),
                                static_cast<ICoreWebView2PermissionRequestedEventArgs*>(raw));
    args->outcome.handlers_done();
    return args->outcome.deferred ? "done deferred" : "done";
  }

  // An element of the page enters (1) or leaves (0) fullscreen.
  std::string full_screen(bool on) {
    if (full_screen_ == on) return "done";
    full_screen_ = on;
    full_screen_changed_.raise(self(), nullptr);
    return "done";
  }

  // The user's right click on a target. A page that cancels its contextmenu event gets no menu
  // and the event is not raised; with AreDefaultContextMenusEnabled off no menu shows either.
  // Otherwise the handlers see the runtime's menu for the target; what shows (or which command
  // a host that handled it chose) is recorded when decided: "context-menu <names>" or
  // "context-menu-command <name>". A chosen Back, Forward or Reload acts as the menu's item does.
  std::string context_menu(MenuTarget target, bool page_prevents) {
    if (page_prevents || !settings_->flag("AreDefaultContextMenusEnabled")) {
      record("context-menu none");
      return "done";
    }
    target.page = source_;
    const auto items = make<ContextMenuItems>();
    items->all = default_menu(target);
    items->items = items->all;
    const auto args = make<ContextMenuArgs>(items, std::move(target));
    ContextMenuArgs* raw = args.get();
    args->outcome.decide = [raw, view = ComPtr<WebView>(this)] {
      if (!raw->handled) {
        std::string names;
        for (const auto& item : raw->items->items) {
          if (item->name == L"separator") continue;
          names += (names.empty() ? "" : ",") + to_utf8(item->name);
        }
        record("context-menu " + (names.empty() ? std::string("none") : names));
        return;
      }
      const auto chosen = std::ranges::find_if(
          raw->items->all, [&](const auto& item) { return item->command == raw->selected; });
      if (chosen == raw->items->all.end()) {
        record("context-menu-command none");
        return;
      }
      record("context-menu-command " + to_utf8((*chosen)->name));
      if ((*chosen)->name == L"back") view->go(-1);
      if ((*chosen)->name == L"forward") view->go(1);
      if ((*chosen)->name == L"reload") view->reload_from_browser();
    };
    context_menu_requested_.raise(self(),
                                  static_cast<ICoreWebView2ContextMenuRequestedEventArgs*>(raw));
    args->outcome.handlers_done();
    return args->outcome.deferred ? "done deferred" : "done";
  }

  // Where the back/forward list stands.
  std::string history() const {
    return std::string("done back=") + (can_go(-1) ? "1" : "0") +
           " forward=" + (can_go(1) ? "1" : "0") + " count=" + std::to_string(history_.size()) +
           " current=" + (history_.empty() ? std::string("-") : field(history_[history_at_]));
  }

  // A reload the browser starts itself (a key, a menu item), as Reload does.
  void reload_from_browser() {
    post([view = ComPtr<WebView>(this)] { view->navigation_from_reload(); });
  }

  std::string navigation_completed(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status) {
    const auto args = make<NavigationCompletedArgs>(success, status, navigation_id_);
    navigation_completed_.raise(self(), args.get());
    return "done";
  }

  std::string new_window(std::wstring uri, bool user_initiated) {
    const auto args = make<NewWindowArgs>(std::move(uri), user_initiated);
    new_window_requested_.raise(self(), args.get());
    return std::string("done handled=") + (args->handled ? "1" : "0") +
           " window=" + (args->new_window ? "1" : "0");
  }

  std::string resource(std::wstring uri, std::wstring method, int context) {
    const auto matches = [&](const auto& filter) {
      return wildcard_match(filter.first, uri) &&
             (filter.second == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter.second == context);
    };
    if (std::ranges::none_of(filters_, matches)) return "done unfiltered";
    const auto request = make<WebResourceRequest>(std::move(uri), std::move(method));
    const auto args =
        make<WebResourceRequestedArgs>(ComPtr<ICoreWebView2WebResourceRequest>(request.get()),
                                       static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(context));
    web_resource_requested_.raise(self(), args.get());
    if (!args->response) return "done none";
    const auto own = args->response.as<IUnknown>(own_response_iid);
    if (!own) return "done error=foreign-response";
    const auto* response = static_cast<WebResourceResponse*>(
        static_cast<ICoreWebView2WebResourceResponse*>(own.get()));
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string body;
    for (const char c : response->body()) {
      body.push_back(digits[static_cast<unsigned char>(c) >> 4]);
      body.push_back(digits[static_cast<unsigned char>(c) & 0xF]);
    }
    return "done status=" + std::to_string(response->status) +
           " reason=" + field(response->reason) + " headers=" + field(response->headers) +
           " body=" + body;
  }

  std::string message(std::wstring source, std::wstring json) {
    // The page cannot post when the shell has turned web messages off.
    if (!settings_->flag("IsWebMessageEnabled")) return "done disabled";
    const auto args = make<WebMessageArgs>(std::move(source), std::move(json));
    web_message_received_.raise(self(), args.get());
    return "done";
  }

  std::string download(std::wstring uri, std::wstring path, std::wstring mime) {
    path = numbered_proposal(std::move(path));
    const auto operation = make<DownloadOperation>(std::move(uri), std::move(mime), path);
    const auto args = make<DownloadStartingArgs>(operation, std::move(path));
    download_starting_.raise(self(), args.get());
    operation->result_path = args->result_path;
    last_download() = operation;
    return std::string("done cancel=") + (args->cancel ? "1" : "0") +
           " handled=" + (args->handled ? "1" : "0") + " path=" + field(args->result_path);
  }

  // After ICoreWebView2Controller::Close no event handler runs: the web view lets go of them
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2controller#close),
  // and what it had still to raise (a navigation under way) is dropped.
  void close() {
    if (current_view == this) current_view = nullptr;
    std::erase(open_views(), this);
    closed_ = true;
    held_.reset();
    destroy_frames(0, false);
    frame_created_.clear();
    frame_navigation_starting_.clear();
    source_changed_.clear();
    navigation_starting_.clear();
    content_loading_.clear();
    navigation_completed_.clear();
    process_failed_.clear();
    web_message_received_.clear();
    new_window_requested_.clear();
    document_title_changed_.clear();
    web_resource_requested_.clear();
    download_starting_.clear();
    history_changed_.clear();
    script_dialog_opening_.clear();
    permission_requested_.clear();
    full_screen_changed_.clear();
    context_menu_requested_.clear();
  }

 private:
  ~WebView() override { close(); }
  ICoreWebView2* self() { return this; }

  // Raises NavigationStarting for a new navigation of the top document, and again for each
  // server redirect; whether the host cancelled it. One that goes on arrives at once (the double
  // has no network): a new document, without the old one's frames, and SourceChanged.
  // A new document takes a new entry in the history, and the entries ahead of the current one
  // go. A navigation from a command arrives at once; one that fails there (`unreachable`)
  // completes at once too.
  bool start_navigation(std::wstring uri, bool redirected, bool user_initiated) {
    const auto outcome = begin_navigation(std::move(uri), redirected, user_initiated);
    if (outcome.cancelled) return true;
    arrive(outcome, true);
    if (const auto status = failure(outcome)) {
      const auto args = make<NavigationCompletedArgs>(false, *status, outcome.id);
      navigation_completed_.raise(self(), args.get());
    }
    return false;
  }

  NavigationOutcome begin_navigation(
      std::wstring uri, bool redirected, bool user_initiated,
      COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT) {
    return run_navigation(
        std::move(uri), redirected, user_initiated,
        [&](ICoreWebView2NavigationStartingEventArgs* args) {
          navigation_starting_.raise(self(), args);
          return !closed_;
        },
        "redirected", kind);
  }

  // The new document of a navigation that went on, without the old one's frames; a new entry
  // in the history unless it moved in the history or reloaded.
  void arrive(const NavigationOutcome& outcome, bool new_entry) {
    destroy_frames(0);
    navigation_id_ = outcome.id;
    change_source(outcome.uri, true);
    if (new_entry) push_history(outcome.uri);
  }

  // A load that fails at the network level (`unreachable`) still shows a document at its
  // address, the runtime's error page or, with IsBuiltInErrorPageEnabled off, an empty one, and
  // its NavigationCompleted says so with IsSuccess FALSE and the WebErrorStatus
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2navigationcompletedeventargs).
  std::optional<COREWEBVIEW2_WEB_ERROR_STATUS> failure(const NavigationOutcome& outcome) {
    const auto status = take_failure(outcome.uri);
    if (status) {
      record("navigation-failed " + field(outcome.uri) + " " +
             std::to_string(static_cast<int>(*status)) + " " +
             (settings_->flag("IsBuiltInErrorPageEnabled") ? "error-page" : "empty-page"));
    }
    return status;
  }

  // The program's own navigations (Navigate, Reload) and the runtime's own (history, a
  // browser key or menu item) run the rest of the sequence of
  // https://learn.microsoft.com/microsoft-edge/webview2/concepts/navigation-events by themselves:
  // after NavigationStarting and SourceChanged, ContentLoading, then NavigationCompleted later
  // from the loop. One the host cancelled ends with NavigationCompleted, IsSuccess FALSE and
  // OPERATION_CANCELED
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2navigationstartingeventargs#put_cancel).
  // While the test holds navigations (`hold-navigations 1`: a slow network), one that goes on
  // waits after NavigationStarting until `navigation-arrive`; a navigation that starts meanwhile
  // ends the held one as cancelled, as a new navigation aborts one still on its way.
  bool program_navigation(const std::wstring& uri, COREWEBVIEW2_NAVIGATION_KIND kind =
                                                       COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT) {
    end_held();
    const auto outcome = begin_navigation(uri, false, false, kind);
    if (closed_) return outcome.cancelled;
    if (outcome.cancelled) {
      complete_later(outcome.id, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
      return true;
    }
    const bool new_entry = kind == COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
    if (holding_) {
      held_ = outcome;
      held_new_entry_ = new_entry;
      record("navigation-held " + field(outcome.uri));
      return false;
    }
    finish(outcome, new_entry);
    return false;
  }

  // The entries of the back/forward list after the current one go, the new one is current.
  void push_history(const std::wstring& uri) {
    if (!history_.empty()) history_.resize(history_at_ + 1);
    history_.push_back(uri);
    history_at_ = history_.size() - 1;
    history_changed_.raise(self(), nullptr);
  }

  bool can_go(int step) const {
    if (history_.empty()) return false;
    const auto target = static_cast<std::ptrdiff_t>(history_at_) + step;
    return target >= 0 && target < static_cast<std::ptrdiff_t>(history_.size());
  }

  // A history navigation, later from the loop: to another document it raises NavigationStarting
  // (kind BACK_OR_FORWARD), which the host may cancel, and the rest of a navigation's events;
  // within the same document (only the fragment differs) it raises none. Either way the list
  // keeps its entries.
  void go(int step) {
    if (!can_go(step)) return;
    post([view = ComPtr<WebView>(this), step] {
      if (view->closed_ || !view->can_go(step)) return;
      view->history_navigation(history_index(view->history_at_, step));
    });
  }
  static std::size_t history_index(std::size_t at, int step) {
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) + step);
  }
  void history_navigation(std::size_t target) {
    const std::wstring uri = history_[target];
    if (same_document(uri, source_)) {
      history_at_ = target;
      change_source(uri, false);
      history_changed_.raise(self(), nullptr);
      record("history-navigated " + field(uri) + " 0");
      return;
    }
    end_held();
    const auto outcome =
        begin_navigation(uri, false, true, COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD);
    if (closed_) return;
    if (outcome.cancelled) {
      complete_later(outcome.id, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
    } else {
      history_at_ = target;
      finish(outcome, false);
      history_changed_.raise(self(), nullptr);
    }
    record("history-navigated " + field(uri) + (outcome.cancelled ? " 1" : " 0"));
  }
  static bool same_document(std::wstring_view a, std::wstring_view b) {
    const auto document = [](std::wstring_view address) {
      return address.substr(0, address.find(L'#'));
    };
    return a != b && document(a) == document(b) &&
           (a.find(L'#') != std::wstring_view::npos || b.find(L'#') != std::wstring_view::npos);
  }

  // A failed load shows the runtime's error page (ContentLoading says so) or an empty one.
  void finish(const NavigationOutcome& outcome, bool new_entry) {
    arrive(outcome, new_entry);
    if (closed_) return;
    const auto failed = failure(outcome);
    const bool error_page = failed && settings_->flag("IsBuiltInErrorPageEnabled");
    if (!failed || error_page) {
      const auto args = make<ContentLoadingArgs>(outcome.id, error_page);
      content_loading_.raise(self(), args.get());
    }
    complete_later(outcome.id, !failed, failed.value_or(COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN));
  }

  void end_held() {
    if (!held_) return;
    const UINT64 id = held_->id;
    held_.reset();
    complete_later(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
  }

  void complete_later(UINT64 id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status) {
    post([view = ComPtr<WebView>(this), id, success, status] {
      if (view->closed_) return;
      const auto args = make<NavigationCompletedArgs>(success, status, id);
      view->navigation_completed_.raise(view->self(), args.get());
    });
  }

  void change_source(std::wstring uri, bool new_document) {
    source_ = std::move(uri);
    const auto args = make<SourceChangedArgs>(new_document);
    source_changed_.raise(self(), args.get());
  }

  Frame* find_frame(UINT32 id) const {
    const auto found =
        std::ranges::find_if(frames_, [id](const auto& frame) { return frame->id == id; });
    return found != frames_.end() ? found->get() : nullptr;
  }

  // Destroys the frames inside `parent` (0: every frame of the page), innermost first.
  void destroy_frames(UINT32 parent, bool raise = true) {
    std::vector<ComPtr<Frame>> inside;
    for (const auto& frame : frames_) {
      if (frame->parent == parent) inside.push_back(frame);
    }
    for (const auto& frame : inside) destroy_frame(frame, raise);
  }

  // Destroys one frame of the page, the frames inside it first, and lets go of it.
  void destroy_frame(const ComPtr<Frame>& frame, bool raise) {
    destroy_frames(frame->id, raise);
    frame->destroy(raise);
    std::erase_if(frames_, [&](const auto& f) { return f.get() == frame.get(); });
  }

  // What a Reload call starts, once the loop runs it.
  void navigation_from_reload() {
    if (closed_) return;
    const std::wstring uri = source_;
    const bool cancelled = program_navigation(uri, COREWEBVIEW2_NAVIGATION_KIND_RELOAD);
    record("reloaded " + field(uri) + (cancelled ? " 1" : " 0"));
  }

  // What a Navigate call starts, once the loop runs it.
  void navigation_from_navigate(const std::wstring& uri) {
    if (closed_) return;
    const auto document = [](std::wstring_view address) {
      return address.substr(0, address.find(L'#'));
    };
    if (uri.find(L'#') != std::wstring::npos && document(uri) == document(source_)) {
      change_source(uri, false);
      push_history(uri);
      record("navigation-same-document " + field(uri));
      return;
    }
    const bool cancelled = program_navigation(uri);
    record("navigation-started " + field(uri) + (cancelled ? " 1" : " 0"));
  }

  ComPtr<Settings> settings_ = make<Settings>();
  bool closed_ = false;
  std::wstring source_ = L"about:blank";
  UINT64 navigation_id_ = 0;
  bool holding_ = false;
  std::optional<NavigationOutcome> held_;
  bool held_new_entry_ = true;
  int scripts_ = 0;
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;
  EventHandlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting_{
      "NavigationStarting"};
  EventHandlers<ICoreWebView2ContentLoadingEventHandler> content_loading_{"ContentLoading"};
  EventHandlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_{
      "NavigationCompleted"};
  EventHandlers<ICoreWebView2ProcessFailedEventHandler> process_failed_{"ProcessFailed"};
  EventHandlers<ICoreWebView2WebMessageReceivedEventHandler> web_message_received_{
      "WebMessageReceived"};
  EventHandlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested_{
      "NewWindowRequested"};
  EventHandlers<ICoreWebView2DocumentTitleChangedEventHandler> document_title_changed_{
      "DocumentTitleChanged"};
  EventHandlers<ICoreWebView2WebResourceRequestedEventHandler> web_resource_requested_{
      "WebResourceRequested"};
  EventHandlers<ICoreWebView2DownloadStartingEventHandler> download_starting_{"DownloadStarting"};
  EventHandlers<ICoreWebView2SourceChangedEventHandler> source_changed_{"SourceChanged"};
  EventHandlers<ICoreWebView2FrameCreatedEventHandler> frame_created_{"FrameCreated"};
  EventHandlers<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting_{
      "FrameNavigationStarting"};
  EventHandlers<ICoreWebView2HistoryChangedEventHandler> history_changed_{"HistoryChanged"};
  EventHandlers<ICoreWebView2ScriptDialogOpeningEventHandler> script_dialog_opening_{
      "ScriptDialogOpening"};
  EventHandlers<ICoreWebView2PermissionRequestedEventHandler> permission_requested_{
      "PermissionRequested"};
  EventHandlers<ICoreWebView2ContainsFullScreenElementChangedEventHandler> full_screen_changed_{
      "ContainsFullScreenElementChanged"};
  EventHandlers<ICoreWebView2ContextMenuRequestedEventHandler> context_menu_requested_{
      "ContextMenuRequested"};
  std::vector<ComPtr<Frame>> frames_;  // every frame of the page, at any depth
  // The back/forward list: the addresses of the documents the web view showed, and where in
  // it the page stands (meaningless while it is empty).
  std::vector<std::wstring> history_;
  std::size_t history_at_ = 0;
  bool full_screen_ = false;
};

// ---------------------------------------------------------------------------------------------
// The controller and the environment.

class Controller final : public ComObject<ICoreWebView2Controller2, &IID_ICoreWebView2Controller,
                                          &IID_ICoreWebView2Controller2> {
 public:
  explicit Controller(HWND parent) : parent_(parent) { view_->controller = this; }

  // The colour under all web content: white until set; only opaque colours and full
  // transparency are accepted, any other alpha fails with E_INVALIDARG
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2controller2).
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* out) noexcept override {
    if (gone()) return invalid_state;
    return give(background_, out);
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) noexcept override {
    if (gone()) return invalid_state;
    constexpr BYTE transparent = 0;
    constexpr BYTE opaque = 255;
    if (value.A != transparent && value.A != opaque) return E_INVALIDARG;
    return guarded([&] {
      background_ = value;
      record("background " + colour_hex({value.A, value.R, value.G, value.B}));
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) noexcept override {
    if (gone()) return invalid_state;
    return give<BOOL>(visible_, out);
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) noexcept override {
    if (gone()) return invalid_state;
    return guarded([&] {
      visible_ = value != FALSE;
      record(visible_ ? "visible 1" : "visible 0");
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) noexcept override {
    if (gone()) return invalid_state;
    return give(bounds_, out);
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) noexcept override {
    if (gone()) return invalid_state;
    return guarded([&] {
      bounds_ = value;
      record("bounds " + std::to_string(value.left) + " " + std::to_string(value.top) + " " +
             std::to_string(value.right) + " " + std::to_string(value.bottom));
      return S_OK;
    });
  }
  // The page's zoom, 1.0 for each new controller and kept for its life across navigations;
  // ZoomFactorChanged runs whether the host or the user changed it
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2controller#put_zoomfactor,
  // #add_zoomfactorchanged). The double keeps it within Chromium's range, 0.25 to 5.
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* out) noexcept override {
    if (gone()) return invalid_state;
    return give(zoom_, out);
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double value) noexcept override {
    if (gone()) return invalid_state;
    return guarded([&] {
      record("zoom " + zoom_text(value));
      set_zoom(value);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* h,
                                                  EventRegistrationToken* t) noexcept override {
    if (gone()) return invalid_state;
    return zoom_changed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken t) noexcept override {
    if (gone()) return invalid_state;
    return zoom_changed_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) noexcept override {
    if (gone()) return invalid_state;
    return guarded([&] {
      record("focus " + std::to_string(static_cast<int>(reason)));
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*,
                                                   EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler*,
                                         EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler*,
                                          EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }
  // AcceleratorKeyPressed
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2controller#add_acceleratorkeypressed):
  // raised for a key pressed or released in the web view while Ctrl or Alt is held or when the
  // key is no character, whatever AreBrowserAcceleratorKeysEnabled says.
  HRESULT STDMETHODCALLTYPE
  add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                            EventRegistrationToken* t) noexcept override {
    if (gone()) return invalid_state;
    return accelerator_key_pressed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE
  remove_AcceleratorKeyPressed(EventRegistrationToken t) noexcept override {
    if (gone()) return invalid_state;
    return accelerator_key_pressed_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) noexcept override {
    if (gone()) return invalid_state;
    return give(parent_, out);
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() noexcept override {
    if (gone()) return invalid_state;
    record("parent-moved");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() noexcept override {
    if (!closed_) {
      closed_ = true;
      view_->close();  // commands no longer reach a closed web view
      accelerator_key_pressed_.clear();
      zoom_changed_.clear();
      record("close");
    }
    return S_OK;
  }

  // Commands from the test.

  // A key event in the web view, with the modifiers held ("ctrl", "shift", "alt" joined by '+',
  // or "-"): the thread's keyboard state says so while the handlers run, as it would for a real
  // key. A key that is no accelerator goes to the page without the event. One the handlers did
  // not mark Handled goes to the browser when it is one of its keys and browser keys are on for
  // it, and otherwise to the page. Answered "done handled=<0|1> action=<browser action|page|none>".
  std::string key(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key, std::string_view modifiers) {
    const bool ctrl = modifiers.find("ctrl") != std::string_view::npos;
    const bool shift = modifiers.find("shift") != std::string_view::npos;
    const bool alt = modifiers.find("alt") != std::string_view::npos;
    const bool accelerator = ctrl || alt || MapVirtualKeyW(key, MAPVK_VK_TO_CHAR) == 0;
    if (!accelerator) return "done handled=0 action=page";
    const bool down = kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN ||
                      kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN;
    const UINT scan = MapVirtualKeyW(key, MAPVK_VK_TO_VSC);
    const COREWEBVIEW2_PHYSICAL_KEY_STATUS status{
        1, scan, FALSE, alt ? TRUE : FALSE, FALSE, down ? FALSE : TRUE};
    const INT lparam =
        static_cast<INT>(1U | (scan << 16U) | (alt ? 1U << 29U : 0U) | (down ? 0U : (3U << 30U)));
    const auto args = make<AcceleratorKeyArgs>(
        kind, key, lparam, status, view_->settings().flag("AreBrowserAcceleratorKeysEnabled"));
    {
      const HeldKeys held(ctrl, shift, alt);
      accelerator_key_pressed_.raise(static_cast<ICoreWebView2Controller*>(this), args.get());
    }
    if (args->handled) return "done handled=1 action=none";
    const auto action = down ? browser_key(key, ctrl, shift, alt) : std::string_view();
    if (action.empty() || !args->browser_key_enabled || !browser_acts(action)) {
      return "done handled=0 action=page";
    }
    return "done handled=0 action=" + std::string(action);
  }

  // Ctrl with the mouse wheel: the page zooms while IsZoomControlEnabled is on; otherwise the
  // wheel event is the page's.
  std::string wheel_zoom(bool in) {
    if (!view_->settings().flag("IsZoomControlEnabled")) return "done zoomed=0";
    step_zoom(in ? 1 : -1);
    return "done zoomed=1 factor=" + zoom_text(zoom_);
  }

  // A pinch on a touch screen or touchpad: a visual zoom, which leaves ZoomFactor alone
  // (icorewebview2settings5#put_ispinchzoomenabled).
  std::string pinch() const {
    return std::string("done zoomed=") + (view_->settings().flag("IsPinchZoomEnabled") ? "1" : "0");
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) noexcept override {
    if (gone()) return invalid_state;
    return give_object<ICoreWebView2>(view_.get(), out);
  }

 private:
  // Closed by its own Close or with its web view (a browser process that exited).
  bool gone() const { return closed_ || view_->is_closed(); }

  ~Controller() override { view_->controller = nullptr; }

  // The keyboard state of the thread says the given modifiers are down while this lives.
  class HeldKeys {
   public:
    HeldKeys(bool ctrl, bool shift, bool alt) {
      GetKeyboardState(saved_.data());
      auto state = saved_;
      constexpr BYTE down = 0x80;
      const auto set = [&](int vk, bool on) {
        state[static_cast<std::size_t>(vk)] = on ? down : 0;
      };
      set(VK_CONTROL, ctrl);
      set(VK_LCONTROL, ctrl);
      set(VK_SHIFT, shift);
      set(VK_LSHIFT, shift);
      set(VK_MENU, alt);
      set(VK_LMENU, alt);
      SetKeyboardState(state.data());
    }
    HeldKeys(const HeldKeys&) = delete;
    HeldKeys& operator=(const HeldKeys&) = delete;
    ~HeldKeys() { SetKeyboardState(saved_.data()); }

   private:
    std::array<BYTE, 256> saved_{};
  };

  // What the browser does with a key of its own
  // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2settings3#put_arebrowseracceleratorkeysenabled):
  // find, print, reload, zoom, developer tools, back and forward, and the like; "" for a key
  // that is not the browser's (editing and movement keys among them).
  static std::string_view browser_key(UINT key, bool ctrl, bool shift, bool alt) {
    const bool plain_ctrl = ctrl && !alt;
    if (key == VK_F5 || (plain_ctrl && !shift && key == 'R')) return "reload";
    if (key == VK_F3 || (plain_ctrl && !shift && key == 'F')) return "find";
    if (plain_ctrl && !shift && key == 'P') return "print";
    if (plain_ctrl && !shift && key == 'S') return "save";
    if (plain_ctrl && !shift && key == 'U') return "view-source";
    if (key == VK_F7) return "caret-browsing";
    if (key == VK_F12 || (plain_ctrl && shift && (key == 'I' || key == 'J' || key == 'C'))) {
      return "dev-tools";
    }
    if (plain_ctrl && (key == VK_OEM_PLUS || key == VK_ADD)) return "zoom-in";
    if (plain_ctrl && (key == VK_OEM_MINUS || key == VK_SUBTRACT)) return "zoom-out";
    if (plain_ctrl && (key == '0' || key == VK_NUMPAD0)) return "zoom-reset";
    if (key == VK_BROWSER_BACK || (alt && !ctrl && key == VK_LEFT)) return "back";
    if (key == VK_BROWSER_FORWARD || (alt && !ctrl && key == VK_RIGHT)) return "forward";
    return "";
  }

  // Carries out a browser action; false where a setting keeps the browser from it, so that the
  // key goes to the page instead.
  bool browser_acts(std::string_view action) {
    if (action == "dev-tools") return view_->settings().flag("AreDevToolsEnabled");
    if (action.starts_with("zoom-")) {
      if (!view_->settings().flag("IsZoomControlEnabled")) return false;
      if (action == "zoom-reset") {
        set_zoom(1.0);
      } else {
        step_zoom(action == "zoom-in" ? 1 : -1);
      }
      return true;
    }
    if (action == "reload") view_->reload_from_browser();
    if (action == "back") view_->user_goes(-1);
    if (action == "forward") view_->user_goes(1);
    return true;
  }

  // Chromium's zoom levels, which the keys and the wheel step through.
  static constexpr std::array<double, 17> zoom_levels = {
      0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0, 5.0};
  void step_zoom(int step) {
    double next = zoom_;
    if (step > 0) {
      const auto* above = std::ranges::upper_bound(zoom_levels, zoom_ + 1e-9);
      if (above != zoom_levels.end()) next = *above;
    } else {
      const auto* below = std::ranges::lower_bound(zoom_levels, zoom_ - 1e-9);
      if (below != zoom_levels.begin()) next = *(below - 1);
    }
    set_zoom(next);
  }
  void set_zoom(double value) {
    value = std::clamp(value, zoom_levels.front(), zoom_levels.back());
    if (value == zoom_) return;
    zoom_ = value;
    zoom_changed_.raise(static_cast<ICoreWebView2Controller*>(this), nullptr);
  }
  static std::string zoom_text(double value) {
    std::array<char, 32> text{};
    (void)std::snprintf(text.data(), text.size(), "%g", value);
    return text.data();
  }

  HWND parent_;
  RECT bounds_{};
  double zoom_ = 1.0;
  EventHandlers<ICoreWebView2AcceleratorKeyPressedEventHandler> accelerator_key_pressed_{
      "AcceleratorKeyPressed"};
  EventHandlers<ICoreWebView2ZoomFactorChangedEventHandler> zoom_changed_{"ZoomFactorChanged"};
  COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
  bool visible_ = true;
  bool closed_ = false;
  ComPtr<WebView> view_ = make<WebView>();
};

class Environment final
    : public ComObject<ICoreWebView2Environment, &IID_ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent,
      ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) noexcept override {
    if (handler == nullptr) return E_POINTER;
    return guarded([&] {
      record("controller " + hex(reinterpret_cast<std::uintptr_t>(parent)));
      record("parent-brush " + class_brush(parent));
      post([handler = ComPtr(handler), parent] {
        if (failing(L"controller")) {
          handler->Invoke(E_FAIL, nullptr);
        } else {
          handler->Invoke(S_OK, make<Controller>(parent).get());
        }
      });
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) noexcept override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return guarded([&] {
      *out = new (std::nothrow)
          WebResourceResponse(content, status, text_of(reason), text_of(headers));
      return *out != nullptr ? S_OK : E_OUTOFMEMORY;
    });
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                                 EventRegistrationToken*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  remove_NewBrowserVersionAvailable(EventRegistrationToken) noexcept override {
    return E_NOTIMPL;
  }

 private:
  static std::string hex(std::uintptr_t value) {
    char text[2 * sizeof value + 1];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
  }
};

// ---------------------------------------------------------------------------------------------
// Commands.

std::string run(std::string_view line) {
  std::vector<std::string_view> f;
  for (std::size_t from = 0;;) {
    const auto space = line.find(' ', from);
    f.push_back(line.substr(from, space - from));
    if (space == std::string_view::npos) break;
    from = space + 1;
  }
  const auto& name = f[0];
  const auto flag = [&](std::size_t i) { return f[i] == "1"; };
  const auto number = [&](std::size_t i) { return std::stoll(std::string(f[i])); };
  const auto arguments = [&](std::size_t least, std::size_t most) {
    return f.size() >= least + 1 && f.size() <= most + 1;
  };

  if (name == "ping") return "done";
  const bool known = name == "navigation-starting" || name == "new-window" || name == "resource" ||
                     name == "message" || name == "download" || name == "download-state" ||
                     name == "navigation-completed" || name == "process-failed" ||
                     name == "server-redirect" || name == "frame-created" ||
                     name == "frame-navigation-starting" || name == "frame-message" ||
                     name == "frame-destroyed" || name == "hold-navigations" ||
                     name == "navigation-arrive" || name == "key" || name == "wheel-zoom" ||
                     name == "pinch" || name == "gesture" || name == "history" ||
                     name == "context-menu" || name == "permission" || name == "script-dialog" ||
                     name == "full-screen" || name == "unreachable" || name == "settings";
  if (!known) return "done error=unknown";
  if (name == "server-redirect") {
    if (!arguments(2, 2)) return "done error=arguments";
    return WebView::server_redirect(wide_field(f[1]), wide_field(f[2]));
  }
  if (name == "download-state") {
    static const std::map<std::string_view, COREWEBVIEW2_DOWNLOAD_STATE> states = {
        {"completed", COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED},
        {"interrupted", COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED},
        {"in-progress", COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS}};
    const auto state = arguments(1, 3) ? states.find(f[1]) : states.end();
    if (state == states.end()) return "done error=arguments";
    if (!last_download()) return "done error=no-download";
    const auto reason = f.size() > 3
                            ? static_cast<COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON>(number(3))
                            : COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED;
    last_download()->change(state->second,
                            f.size() > 2 ? std::optional<INT64>(number(2)) : std::nullopt, reason);
    return "done";
  }
  if (name == "unreachable") {
    if (!arguments(3, 3)) return "done error=arguments";
    unreachable_addresses().push_back({wide_field(f[1]),
                                       static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(number(2)),
                                       static_cast<int>(number(3))});
    return "done";
  }
  if (current_view == nullptr) return "done error=no-webview";
  // Keeps the web view alive while its handlers run, whatever they release.
  const ComPtr<ICoreWebView2_11> keep(current_view);
  WebView& view = *current_view;
  if (name == "navigation-starting" && arguments(3, 3)) {
    return view.navigation_starting(wide_field(f[1]), flag(2), flag(3));
  }
  if (name == "new-window" && arguments(2, 2)) return view.new_window(wide_field(f[1]), flag(2));
  if (name == "resource" && arguments(3, 3)) {
    return view.resource(wide_field(f[1]), wide_field(f[2]), static_cast<int>(number(3)));
  }
  if (name == "message" && arguments(2, 2)) return view.message(wide_field(f[1]), wide_field(f[2]));
  if (name == "download" && arguments(3, 3)) {
    return view.download(wide_field(f[1]), wide_field(f[2]), wide_field(f[3]));
  }
  const auto frame_id = [&](std::size_t i) { return static_cast<UINT32>(number(i)); };
  if (name == "frame-created" && arguments(2, 2)) {
    return view.frame_created(frame_id(1), wide_field(f[2]));
  }
  if (name == "frame-navigation-starting" && arguments(3, 3)) {
    return view.frame_navigation_starting(frame_id(1), wide_field(f[2]), flag(3));
  }
  if (name == "frame-message" && arguments(3, 3)) {
    return view.frame_message(frame_id(1), wide_field(f[2]), wide_field(f[3]));
  }
  if (name == "frame-destroyed" && arguments(1, 1)) return view.frame_destroyed(frame_id(1));
  if (name == "settings" && arguments(0, 0)) return "done" + view.settings().listing();
  if (name == "history" && arguments(0, 0)) return view.history();
  if (name == "gesture" && arguments(1, 1)) {
    // The mouse's back and forward buttons always move in the history; a swipe only while
    // IsSwipeNavigationEnabled is on.
    const bool swipe = f[1].starts_with("swipe-");
    const int step = f[1].ends_with("-back") ? -1 : 1;
    if (!swipe && !f[1].starts_with("mouse-")) return "done error=arguments";
    if (swipe && !view.settings().flag("IsSwipeNavigationEnabled")) return "done went=0";
    view.user_goes(step);
    return "done went=1";
  }
  if (name == "context-menu" && arguments(3, 3)) {
    static const std::map<std::string_view, COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND> kinds = {
        {"page", COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_PAGE},
        {"link", COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_PAGE},
        {"editable", COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_PAGE},
        {"selection", COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_SELECTED_TEXT},
        {"image", COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_IMAGE}};
    const auto kind = kinds.find(f[1]);
    if (kind == kinds.end()) return "done error=arguments";
    MenuTarget target;
    target.kind = kind->second;
    target.editable = f[1] == "editable";
    const std::wstring text = f[2] == "-" ? std::wstring() : wide_field(f[2]);
    if (f[1] == "link") target.link = text;
    if (f[1] == "selection" || f[1] == "editable") target.selection = text;
    return view.context_menu(std::move(target), flag(3));
  }
  if (name == "permission" && arguments(3, 3)) {
    return view.permission(static_cast<COREWEBVIEW2_PERMISSION_KIND>(number(1)), wide_field(f[2]),
                           flag(3));
  }
  if (name == "script-dialog" && arguments(3, 3)) {
    return view.script_dialog(static_cast<COREWEBVIEW2_SCRIPT_DIALOG_KIND>(number(1)),
                              wide_field(f[2]), wide_field(f[3]));
  }
  if (name == "full-screen" && arguments(1, 1)) return view.full_screen(flag(1));
  if (name == "key" || name == "wheel-zoom" || name == "pinch") {
    Controller* controller = view.controller;
    if (controller == nullptr) return "done error=no-controller";
    const ComPtr<ICoreWebView2Controller> keep_controller(controller);
    if (name == "key" && arguments(3, 3)) {
      return controller->key(static_cast<COREWEBVIEW2_KEY_EVENT_KIND>(number(1)),
                             static_cast<UINT>(number(2)), f[3]);
    }
    if (name == "wheel-zoom" && arguments(1, 1)) return controller->wheel_zoom(f[1] == "in");
    if (name == "pinch" && arguments(0, 0)) return controller->pinch();
  }
  if (name == "process-failed" && arguments(1, 1)) {
    return view.process_failed(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(number(1)));
  }
  if (name == "hold-navigations" && arguments(1, 1)) return view.hold_navigations(flag(1));
  if (name == "navigation-arrive" && arguments(0, 0)) return view.navigation_arrive();
  if (name == "navigation-completed" && arguments(1, 2)) {
    const bool success = flag(1);
    const auto status = f.size() > 2 ? static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(number(2))
                        : success    ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                                     : COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED;
    return view.navigation_completed(success, status);
  }
  return "done error=arguments";
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                  LPARAM lparam) noexcept {
  if (message == task_message) {
    try {
      std::function<void()> task;
      {
        auto& state = channel();
        const std::lock_guard lock(state.task_lock);
        if (state.tasks.empty()) return 0;
        task = std::move(state.tasks.front());
        state.tasks.pop_front();
      }
      task();
    } catch (...) {
      record("error task");
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// The message-only window on the calling thread, which must be the shell's UI thread.
bool ensure_window() {
  auto& state = channel();
  if (state.window != nullptr) return true;
  HMODULE module = nullptr;
  // Pinned: the reader thread and the posted tasks must never outlive the module's code.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&window_procedure), &module);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = module;
  window_class.lpszClassName = L"QelWebView2Double";
  RegisterClassExW(&window_class);
  state.window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                 nullptr, module, nullptr);
  return state.window != nullptr;
}

HANDLE open_pipe(const std::wstring& name, DWORD access) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const HANDLE pipe = CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    if (GetLastError() != ERROR_PIPE_BUSY) return INVALID_HANDLE_VALUE;
    WaitNamedPipeW(name.c_str(), 100);
  }
  return INVALID_HANDLE_VALUE;
}

// Reads command lines and hands each to the UI thread; ends when the test closes its end.
void read_commands(HANDLE pipe) {
  std::string pending;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    pending.append(buffer, read);
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      post([line = std::move(line)] {
        try {
          record(run(line));
        } catch (...) {
          // Still one "done" per command, so the test stays in step.
          record("done error=exception");
        }
      });
    }
  }
  CloseHandle(pipe);
}

// Connects to the test's pipes once per process, if QEL_WEBVIEW2_DOUBLE names them.
void start_channel() {
  auto& state = channel();
  if (state.started) return;
  state.started = true;
  const std::wstring base = environment_variable(L"QEL_WEBVIEW2_DOUBLE");
  if (base.empty()) return;
  const HANDLE commands = open_pipe(base + L"-commands", GENERIC_READ);
  const HANDLE records = open_pipe(base + L"-records", GENERIC_WRITE);
  if (commands == INVALID_HANDLE_VALUE || records == INVALID_HANDLE_VALUE) {
    OutputDebugStringW(L"webview2 double: cannot open the pipes named by QEL_WEBVIEW2_DOUBLE\n");
    if (commands != INVALID_HANDLE_VALUE) CloseHandle(commands);
    if (records != INVALID_HANDLE_VALUE) CloseHandle(records);
    return;
  }
  {
    const std::lock_guard lock(state.write_lock);
    state.records = records;
  }
  record("hello");
  std::thread(read_commands, commands).detach();
}

HRESULT create_environment(PCWSTR user_data_folder,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (handler == nullptr) return E_POINTER;
  if (!ensure_window()) return HRESULT_FROM_WIN32(GetLastError());
  start_channel();
  record("environment " + field(text_of(user_data_folder)));
  // What the real loader answers when no runtime is installed.
  if (failing(L"environment")) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  post([handler = ComPtr(handler)] {
    if (failing(L"environment-async")) {
      handler->Invoke(E_FAIL, nullptr);
    } else {
      handler->Invoke(S_OK, make<Environment>().get());
    }
  });
  return S_OK;
}

}  // namespace

// The exports, named in double.def (without decoration) like the real loader's.

STDAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return guarded([&] { return create_environment(user_data_folder, handler); });
}

STDAPI CreateCoreWebView2Environment(
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return guarded([&] { return create_environment(nullptr, handler); });
}

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  if (version == nullptr) return E_POINTER;
  *version = nullptr;
  return guarded([&] {
    if (failing(L"environment")) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return give_string(L"120.0.0.0", version);
  });
}
