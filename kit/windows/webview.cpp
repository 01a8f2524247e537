// Web views of the Windows window shell, on WebView2.
//
// How it works: WebView2Loader.dll, shipped beside the executable, is loaded at run time and
// CreateCoreWebView2EnvironmentWithOptions taken from it, so a missing loader or runtime is an
// error the program reports. The environment (one per process, user data under the local
// application-data folder) and each window's controller are created asynchronously by
// WebView2; creation waits for the answer by pumping the thread's messages, so a window either
// exists with its web view or not at all. Meanwhile the loop's own posted work waits.
//
// Each web view carries its window's hooks, attached as WebView2 event handlers (small COM
// objects whose Invoke calls a noexcept function that catches everything):
// - NavigationStarting (top-level navigations and their redirects) asks the navigation handler
//   with the address parsed; a refusal cancels. Frame navigations are not the window's.
// - NewWindowRequested is marked handled without a window: nothing opens, nothing is handed on.
// - WebResourceRequested serves the embedded assets for the asset origin's host, an http host
//   that no network request reaches.
// - WebMessageReceived is the page command channel: a page script (added to every document,
//   frames' too) gives pages the same call as on the other systems and numbers the calls; each
//   call is checked against the access table with the window's label and the page's origin and
//   answered with an error, since the shell implements no page command. A frame's calls reach
//   that frame's own WebMessageReceived: FrameCreated (on the web view for the top document's
//   iframes, on each frame for the frames inside it) subscribes every frame, which gets the same
//   answers. Frames' navigations are the frames' own: no policy applies to them.
// - DownloadStarting lets the download handler choose the file, hides WebView2's download
//   interface, and reports the end of the download through the operation's StateChanged.
// - The program's navigations (the first page, the backend's ready lines, recovery) go one at a
//   time (kit/core/navigation_flight.h): NavigationStarting says a load started, ContentLoading
//   that it committed, NavigationCompleted that it ended (cancelled ones too), and a timer on
//   the parent window gives up on one the runtime never reports on.
// - ProcessFailed: a render process that exited is followed by the page loaded again by its
//   address (a reload would send a form's answer's request again), or the address the program
//   sent the window to last when that had not committed yet; a second within
//   core::content_crash_window by the window's crash page. A browser process that exited has
//   closed the web view: the window gets a new one from the same environment, on the same page
//   (SourceChanged keeps what it showed), or on the crash page the second time.
// Browser features that reach past the window are off: developer tools, the status bar (it
// shows link targets), host objects, the built-in error page (its links), and the autofill and
// password prompts.
#include <windows.h>

#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "../src/platform.h"
#include "WebView2.h"
#include "com.h"
#include "kit/core/access.h"
#include "kit/core/content_crash.h"
#include "kit/core/file_naming.h"
#include "kit/core/navigation_flight.h"
#include "kit/core/page_behaviour.h"
#include "process_win32.h"
#include "webview.h"
#include "win32.h"

namespace kit {

AssetOrigin asset_origin() {
  return {platform::windows_asset_scheme, platform::windows_asset_host};
}

}  // namespace kit

namespace kit::platform {

namespace {

using win32::ComPtr;
using win32::make_callback;

// How long creating the environment or a controller may take: the browser process starts
// (and on a first run sets up its profile) within it on any working machine.
constexpr DWORD creation_timeout_ms = 60000;
// The longest call number a page may use (the page script counts from 1).
constexpr std::size_t max_call_id_digits = 15;
constexpr char call_separator = '\n';
constexpr wchar_t not_found_reason[] = L"Not Found";
constexpr wchar_t ok_reason[] = L"OK";
constexpr int status_ok = 200;
constexpr int status_not_found = 404;

// Pages call window.webkit.messageHandlers.qel.postMessage({cmd: ...}), which answers with a
// promise, as on the other systems. Here a call travels as "<number>\n<command>" through
// WebView2's message channel and the answer comes back as {"id": number, "error": text}.
constexpr wchar_t page_script[] =
    LR"js((() => {
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  const pending = new Map();
  let next = 1;
  webview.addEventListener('message', (event) => {
    const answer = event.data;
    if (!answer || typeof answer !== 'object' || !pending.has(answer.id)) return;
    const reject = pending.get(answer.id);
    pending.delete(answer.id);
    reject(String(answer.error));
  });
  const channel = Object.freeze({
    postMessage(message) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, reject);
        const cmd = message && typeof message.cmd === 'string' ? message.cmd : '';
        webview.postMessage(id + '\n' + cmd);
      });
    },
  });
  const handlers = Object.freeze({ qel: channel });
  if (!window.webkit) {
    Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: handlers }) });
  }
})();)js";

bool g_creation_pending = false;

// A string WebView2 hands over, freed with CoTaskMemFree.
class CoString {
 public:
  CoString() = default;
  CoString(const CoString&) = delete;
  CoString& operator=(const CoString&) = delete;
  ~CoString() { CoTaskMemFree(text_); }
  [[nodiscard]] LPWSTR* put() {
    CoTaskMemFree(std::exchange(text_, nullptr));
    return &text_;
  }
  [[nodiscard]] std::string utf8() const { return text_ != nullptr ? win32::to_utf8(text_) : ""; }
  [[nodiscard]] std::wstring wide() const { return text_ != nullptr ? text_ : L""; }

 private:
  LPWSTR text_ = nullptr;
};

// HRESULTs read best in hexadecimal, as Microsoft's documentation lists them.
std::string hex_code(HRESULT result) {
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%08lX", static_cast<unsigned long>(result));
  return hex;
}

std::string hresult_text(std::string_view what, HRESULT result) {
  std::string text = win32::error_text(what, static_cast<DWORD>(result));
  const auto code = text.rfind(" (code ");
  if (code != std::string::npos) text.resize(code);
  return text + " (" + hex_code(result) + ")";
}

// Pumps the thread's messages until `done` says so or the time is up. A WM_QUIT met on the way
// is put back for the loop that owns it.
template <class Done>
Result<void> wait_for(const Done& done, std::string_view what) {
  const ULONGLONG deadline = GetTickCount64() + creation_timeout_ms;
  g_creation_pending = true;
  std::optional<WPARAM> quit;
  while (!done() && !quit) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    MSG message{};
    while (!quit && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) {
      if (message.message == WM_QUIT) {
        quit = message.wParam;
        break;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  g_creation_pending = false;
  if (quit) {
    PostQuitMessage(static_cast<int>(*quit));
    return fail(Errc::window_failed, std::string(what) + ": the loop is ending");
  }
  if (!done()) return fail(Errc::window_failed, std::string(what) + ": no answer in time");
  return {};
}

// Starts one of WebView2's asynchronous creations with `start` (given the completion handler,
// it returns what the call returned) and waits for the object it makes.
template <class Handler, const IID* handler_id, class Made, class Start>
Result<ComPtr<Made>> create_and_wait(const Start& start, std::string_view what) {
  struct Answer {
    bool done = false;
    HRESULT result = E_FAIL;
    ComPtr<Made> made;
  };
  auto answer = std::make_shared<Answer>();
  auto handler = make_callback<Handler, handler_id>([answer](HRESULT result, Made* made) {
    answer->done = true;
    answer->result = result;
    answer->made = ComPtr<Made>(made);
    return S_OK;
  });
  const HRESULT started = start(handler.get());
  if (FAILED(started)) return fail(Errc::window_failed, hresult_text(what, started));
  if (auto waited = wait_for([&] { return answer->done; }, what); !waited) {
    return std::unexpected(waited.error());
  }
  if (FAILED(answer->result) || !answer->made) {
    return fail(Errc::window_failed, hresult_text(what, answer->result));
  }
  return std::move(answer->made);
}

using CreateEnvironmentFunction =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

}  // namespace

class WebViewEnvironment {
 public:
  // The loader stays loaded for the life of the process: WebView2's objects come from it.
  HMODULE loader = nullptr;
  ComPtr<ICoreWebView2Environment> environment;
};

void WebViewEnvironmentDeleter::operator()(WebViewEnvironment* environment) const noexcept {
  delete environment;
}

Result<WebViewEnvironmentPtr> create_environment(const std::filesystem::path& data_dir) {
  // By its full path in the program's own folder, and what it needs from there or System32,
  // never the current directory. A full path, not the application-folder search: that search
  // fails for a folder whose name holds a ';' (it reads the folder as a list). The folder comes
  // in extended-length form ("\\?\C:\..."), which has no 260-character limit
  // (https://learn.microsoft.com/windows/win32/api/libloaderapi/nf-libloaderapi-loadlibraryexw,
  // https://learn.microsoft.com/windows/win32/fileio/naming-a-file#maximum-path-length-limitation).
  const auto folder = resource_dir();
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path loader_path = *folder / webview2_loader_name;
  const HMODULE loader =
      LoadLibraryExW(loader_path.c_str(), nullptr,
                     LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (loader == nullptr) {
    const DWORD error = GetLastError();
    return fail(Errc::window_failed,
                win32::error_text("cannot load " + win32::to_utf8(webview2_loader_name), error,
                                  webview2_loader_name));
  }
  const FARPROC proc = GetProcAddress(loader, webview2_create_environment);
  if (proc == nullptr) {
    return fail(Errc::window_failed, win32::error_text(win32::to_utf8(webview2_loader_name) +
                                                       " has no " + webview2_create_environment));
  }
  const auto create =
      reinterpret_cast<CreateEnvironmentFunction>(reinterpret_cast<void (*)()>(proc));

  HRESULT started = S_OK;
  auto environment =
      create_and_wait<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                      &IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                      ICoreWebView2Environment>(
          [&](ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
            return started = create(nullptr, data_dir.c_str(), nullptr, handler);
          },
          "cannot start WebView2");
  // What the loader answers when it finds no runtime.
  if (started == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    return fail(Errc::web_engine_missing,
                "the WebView2 runtime is not installed (" + hex_code(started) + ")");
  }
  if (!environment) return std::unexpected(environment.error());
  WebViewEnvironmentPtr out(new WebViewEnvironment);
  out->loader = loader;
  out->environment = std::move(*environment);
  return out;
}

class WebView {
 public:
  WebView() = default;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;
  ~WebView() {
    stop_settle_timer();
    stop_load_retry();
    // Closing releases the handlers and with them every pointer to this object.
    if (controller) controller->Close();
  }

  Runtime* runtime = nullptr;
  std::string label;
  HWND parent = nullptr;
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> core;
  NavigationHandler on_navigation;
  DownloadHandler on_download;
  std::string crash_page_url;
  kit::core::ContentCrashes crashes;
  std::string shown_url;  // what the page showed last, fragment and all
  core::NavigationFlight flight;
  UINT64 flight_id = 0;       // the runtime's id of the flight's load, once it started
  bool settle_timer = false;  // the limit of the navigation in flight runs, while one is

  // Navigates to `url` when there is one (what the flight says to load now) and starts its
  // limit; the limit of one still in flight runs on.
  [[nodiscard]] Result<void> send(const std::optional<std::string>& url);
  void stop_settle_timer() noexcept;
  static void CALLBACK settle_limit_reached(HWND window, UINT message, UINT_PTR id,
                                            DWORD time) noexcept;
  HRESULT load_ended(bool committed, UINT64 id) noexcept;
  // The page as an application, not a browser tab (kit/core/page_behaviour.h), mapped onto
  // WebView2's settings and events.
  int zoom_percent = core::zoom_default;
  std::filesystem::path zoom_file;  // where the level is kept; empty: nowhere
  HRESULT accelerator_key(ICoreWebView2AcceleratorKeyPressedEventArgs* args) noexcept;
  HRESULT zoom_changed() noexcept;
  HRESULT history_step(ICoreWebView2NavigationStartingEventArgs* args) noexcept;
  static HRESULT context_menu(ICoreWebView2ContextMenuRequestedEventArgs* args) noexcept;
  std::string failed_url;        // the loopback page whose load failed last
  std::size_t load_retries = 0;  // how often it was tried again
  UINT_PTR retry_timer = 0;
  HRESULT navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) noexcept;
  void retry_load();
  void stop_load_retry() noexcept;
  void zoom_to(int percent);
  void restore_zoom();
  HRESULT fullscreen_changed() noexcept;
  [[nodiscard]] Result<void> attach_page_behaviour();

  HRESULT process_failed(ICoreWebView2ProcessFailedEventArgs* args) noexcept;
  HRESULT source_changed() noexcept;
  HRESULT frame_created(ICoreWebView2FrameCreatedEventArgs* args) noexcept;
  void watch_frame(ICoreWebView2Frame* frame);
  HRESULT navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) noexcept;
  HRESULT new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args) noexcept;
  HRESULT resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) noexcept;
  HRESULT message_received(ICoreWebView2WebMessageReceivedEventArgs* args) noexcept;
  HRESULT download_starting(ICoreWebView2DownloadStartingEventArgs* args) noexcept;
  [[nodiscard]] Result<void> attach();
};

void WebViewDeleter::operator()(WebView* view) const noexcept {
  delete view;
}

namespace {

void apply_settings(ICoreWebView2* core) {
  ComPtr<ICoreWebView2Settings> settings;
  if (FAILED(core->get_Settings(settings.put())) || !settings) return;
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_AreHostObjectsAllowed(FALSE);
  settings->put_IsBuiltInErrorPageEnabled(FALSE);
  settings->put_IsWebMessageEnabled(TRUE);
  if (auto fourth = settings.as<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
    fourth->put_IsPasswordAutosaveEnabled(FALSE);
    fourth->put_IsGeneralAutofillEnabled(FALSE);
  }
}

// The command a call names: "<number>\n<command>", the command a short string of visible
// ASCII. Anything else is not a call.
struct Call {
  std::uint64_t id = 0;  // 15 digits at most: exact as a JavaScript number
  std::string command;
};

std::optional<Call> parse_call(std::string_view message) {
  const auto separator = message.find(call_separator);
  if (separator == std::string_view::npos || separator == 0 || separator > max_call_id_digits) {
    return std::nullopt;
  }
  const std::string_view digits = message.substr(0, separator);
  Call call;
  // Digits only: from_chars takes no sign, space or prefix for an unsigned number, and reads
  // past leading zeros, as the page's number has none.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), call.id);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  call.command = std::string(message.substr(separator + 1));
  return call;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

namespace {

// Interruptions the runtime recovers from by itself, restarting the download
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2downloadoperation#get_canresume):
// they are no end.
bool resumes_by_itself(ICoreWebView2DownloadOperation* operation) {
  COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
  if (FAILED(operation->get_InterruptReason(&reason))) return false;
  return reason == COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_SERVER_NO_RANGE ||
         reason == COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_HASH_MISMATCH ||
         reason == COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_TOO_SHORT;
}

// The runtime proposes "name (n).ext" in its default folder when "name.ext" is there already;
// the handler numbers names itself, from the name the download really has.
std::filesystem::path unnumbered_proposal(const std::filesystem::path& proposed) {
  const auto name = core::unnumbered_name(win32::to_utf8(proposed.filename().native()));
  if (!name) return proposed;
  auto original = proposed.parent_path() / win32::to_wide(*name);
  std::error_code error;
  return std::filesystem::exists(platform::long_path_form(original), error) ? original : proposed;
}

void download_state_changed(const DownloadHandler& on_download,
                            ICoreWebView2DownloadOperation* operation) noexcept {
  try {
    COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
    if (FAILED(operation->get_State(&state)) || state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS ||
        (state == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED && resumes_by_itself(operation))) {
      return;
    }
    CoString uri;
    (void)operation->get_Uri(uri.put());
    DownloadFinished finished{uri.utf8(), std::nullopt, false};
    CoString path;
    if (SUCCEEDED(operation->get_ResultFilePath(path.put()))) {
      finished.destination = std::filesystem::path(path.wide());
      if (state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) {
        finished.path = finished.destination;
        finished.success = true;
      }
    }
    DownloadEvent event = std::move(finished);
    if (on_download) (void)on_download(event);
  } catch (...) {
    // nothrow-boundary: the download has ended either way
  }
}

}  // namespace

HRESULT WebView::navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) noexcept {
  try {
    CoString uri;
    const bool known = SUCCEEDED(args->get_Uri(uri.put()));
    if (!known || !navigation_allowed(on_navigation, uri.utf8())) {
      args->put_Cancel(TRUE);
    } else if (UINT64 id = 0; SUCCEEDED(args->get_NavigationId(&id)) && flight.load_started()) {
      flight_id = id;
    }
  } catch (...) {
    args->put_Cancel(TRUE);
  }
  return S_OK;
}

// --- The program's navigations, one at a time -----------------------------------------------
// The limit is a timer of the parent window whose id is the view's address: the view kills it
// before it goes, on the same thread, so a timer that fires always finds its view.

Result<void> WebView::send(const std::optional<std::string>& url) {
  if (!url) {
    if (!flight.in_flight()) stop_settle_timer();
    return {};
  }
  stop_settle_timer();
  const auto limit = static_cast<UINT>(core::navigation_settle_limit.count());
  settle_timer =
      SetTimer(parent, reinterpret_cast<UINT_PTR>(this), limit, settle_limit_reached) != 0;
  const HRESULT sent = core->Navigate(win32::to_wide(*url).c_str());
  if (FAILED(sent)) {
    // Nothing is on its way: the next request goes at once.
    (void)flight.give_up();
    stop_settle_timer();
    return fail(Errc::navigation_refused, hresult_text("cannot load " + *url, sent));
  }
  return {};
}

void WebView::stop_settle_timer() noexcept {
  if (settle_timer) KillTimer(parent, reinterpret_cast<UINT_PTR>(this));
  settle_timer = false;
}

void CALLBACK WebView::settle_limit_reached(HWND /*window*/, UINT /*message*/, UINT_PTR id,
                                            DWORD /*time*/) noexcept {
  try {
    auto* view = reinterpret_cast<WebView*>(id);
    view->stop_settle_timer();
    (void)view->send(view->flight.give_up());
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the window procedure
  }
}

// ContentLoading (committed) and NavigationCompleted (ended, cancelled or failed included:
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2navigationstartingeventargs#put_cancel
// "A cancelled navigation will fire a NavigationCompleted event") of the flight's own load: the
// end of a load it replaced may come after the new one started.
HRESULT WebView::load_ended(bool committed, UINT64 id) noexcept {
  try {
    if (!flight.in_flight() || id != flight_id) return S_OK;
    (void)send(flight.load_ended(committed));
  } catch (...) {
    // nothrow-boundary: nothing may unwind into WebView2
  }
  return S_OK;
}

HRESULT WebView::new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args) noexcept {
  // Handled without a new window: WebView2 opens nothing.
  args->put_Handled(TRUE);
  return S_OK;
}

HRESULT WebView::resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) noexcept {
  try {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
    CoString uri;
    if (FAILED(request->get_Uri(uri.put()))) return S_OK;
    const auto url = core::parse_url(uri.utf8());
    // The filter matches by pattern; only the asset host itself is served.
    if (!url || url->scheme() != windows_asset_scheme || url->hostname() != windows_asset_host ||
        !url->port().empty()) {
      return S_OK;
    }
    auto served = runtime->context.assets.serve(url->pathname());
    ComPtr<IStream> body;
    int status = status_not_found;
    const wchar_t* reason = not_found_reason;
    std::wstring headers;
    if (served) {
      if (served->body.size() > UINT_MAX) return S_OK;
      body = ComPtr<IStream>::adopt(
          SHCreateMemStream(served->body.data(), static_cast<UINT>(served->body.size())));
      if (!body) return S_OK;
      status = status_ok;
      reason = ok_reason;
      headers = L"Content-Type: " + win32::to_wide(served->mime_type);
    }
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(environment->CreateWebResourceResponse(body.get(), status, reason,
                                                         headers.c_str(), response.put()))) {
      args->put_Response(response.get());
    }
  } catch (...) {
    // nothrow-boundary: an unanswered request fails in the page
  }
  return S_OK;
}

namespace {

// The answer to a page's message, when it is a call: the JSON to post back to the document
// that sent it.
std::optional<std::wstring> call_reply(const Runtime& runtime, const std::string& label,
                                       ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoString text;
  if (FAILED(args->TryGetWebMessageAsString(text.put()))) return std::nullopt;  // not a call
  const auto call = parse_call(text.utf8());
  if (!call) return std::nullopt;  // no number to answer to
  std::string answer = core::invalid_call_message;
  if (core::well_formed_command(call->command)) {
    CoString source;
    std::string origin = "null";
    if (SUCCEEDED(args->get_Source(source.put()))) {
      if (const auto url = core::parse_url(source.utf8()); url && url->has_host()) {
        origin = std::string(url->scheme()) + "://" + std::string(url->host());
      }
    }
    answer = core::command_answer(runtime.context.access, call->command, label, origin);
  }
  // The number as JSON writes it: "007" from a page is answered as 7.
  return win32::to_wide("{\"id\":" + std::to_string(call->id) +
                        ",\"error\":" + json_string(answer) + "}");
}

}  // namespace

HRESULT WebView::message_received(ICoreWebView2WebMessageReceivedEventArgs* args) noexcept {
  try {
    if (const auto reply = call_reply(*runtime, label, args)) {
      core->PostWebMessageAsJson(reply->c_str());
    }
  } catch (...) {
    // nothrow-boundary: the call stays unanswered
  }
  return S_OK;
}

// A frame's calls reach the frame's own WebMessageReceived
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2frame2#add_webmessagereceived)
// and are answered in that frame; the frames inside it are announced by its own FrameCreated
// (icorewebview2frame7), those of the top document by the web view's. The handlers hold no
// pointer to the frame: the runtime lets go of them when the frame goes.
HRESULT WebView::frame_created(ICoreWebView2FrameCreatedEventArgs* args) noexcept {
  try {
    ComPtr<ICoreWebView2Frame> frame;
    if (args != nullptr && SUCCEEDED(args->get_Frame(frame.put())) && frame) {
      watch_frame(frame.get());
    }
  } catch (...) {
    // nothrow-boundary: the frame's calls stay unanswered
  }
  return S_OK;
}

void WebView::watch_frame(ICoreWebView2Frame* frame) {
  const auto held = ComPtr<ICoreWebView2Frame>(frame);
  EventRegistrationToken token{};
  if (const auto second = held.as<ICoreWebView2Frame2>(IID_ICoreWebView2Frame2)) {
    auto message = make_callback<ICoreWebView2FrameWebMessageReceivedEventHandler,
                                 &IID_ICoreWebView2FrameWebMessageReceivedEventHandler>(
        [this](ICoreWebView2Frame* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
          try {
            const auto reply = call_reply(*runtime, label, args);
            const auto target =
                ComPtr<ICoreWebView2Frame>(sender).as<ICoreWebView2Frame2>(IID_ICoreWebView2Frame2);
            if (reply && target) target->PostWebMessageAsJson(reply->c_str());
          } catch (...) {
            // nothrow-boundary: the call stays unanswered
          }
          return S_OK;
        });
    second->add_WebMessageReceived(message.get(), &token);
  }
  if (const auto seventh = held.as<ICoreWebView2Frame7>(IID_ICoreWebView2Frame7)) {
    auto created = make_callback<ICoreWebView2FrameChildFrameCreatedEventHandler,
                                 &IID_ICoreWebView2FrameChildFrameCreatedEventHandler>(
        [this](ICoreWebView2Frame*, ICoreWebView2FrameCreatedEventArgs* args) {
          return frame_created(args);
        });
    seventh->add_FrameCreated(created.get(), &token);
  }
}

// What the page shows, kept for a new web view after its browser process exited: Source
// after SourceChanged, fragment changes included
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#add_sourcechanged).
HRESULT WebView::source_changed() noexcept {
  try {
    CoString source;
    if (core && SUCCEEDED(core->get_Source(source.put()))) shown_url = source.utf8();
  } catch (...) {
    // nothrow-boundary: the last known address stays
  }
  return S_OK;
}

HRESULT WebView::download_starting(ICoreWebView2DownloadStartingEventArgs* args) noexcept {
  try {
    // WebView2's own download interface stays hidden whatever happens.
    args->put_Handled(TRUE);
    ComPtr<ICoreWebView2DownloadOperation> operation;
    CoString uri;
    CoString proposed;
    if (FAILED(args->get_DownloadOperation(operation.put())) || !operation ||
        FAILED(operation->get_Uri(uri.put())) || FAILED(args->get_ResultFilePath(proposed.put()))) {
      args->put_Cancel(TRUE);
      return S_OK;
    }
    DownloadEvent event =
        DownloadRequested{uri.utf8(), unnumbered_proposal(proposed.wide()), false};
    const bool go = !on_download || on_download(event);
    const auto& requested = std::get<DownloadRequested>(event);
    std::error_code error;
    // A file that was there before is never written over; only one the handler reserved.
    const bool taken = !requested.overwrite && requested.destination.wstring() != proposed.wide() &&
                       std::filesystem::exists(requested.destination, error);
    if (!go || taken || !requested.destination.is_absolute()) {
      args->put_Cancel(TRUE);
      return S_OK;
    }
    if (FAILED(args->put_ResultFilePath(requested.destination.c_str()))) {
      args->put_Cancel(TRUE);
      return S_OK;
    }
    if (!on_download) return S_OK;
    auto changed = make_callback<ICoreWebView2StateChangedEventHandler,
                                 &IID_ICoreWebView2StateChangedEventHandler>(
        // A download may outlive its window: the handler goes with it, not the view.
        [handler = on_download](ICoreWebView2DownloadOperation* sender, IUnknown* /*args*/) {
          download_state_changed(handler, sender);
          return S_OK;
        });
    EventRegistrationToken token{};
    operation->add_StateChanged(changed.get(), &token);
  } catch (...) {
    args->put_Cancel(TRUE);
  }
  return S_OK;
}

Result<void> WebView::attach() {
  apply_settings(core.get());
  EventRegistrationToken token{};
  const auto check = [](HRESULT result, std::string_view what) -> Result<void> {
    if (FAILED(result)) return fail(Errc::window_failed, hresult_text(what, result));
    return {};
  };
  auto navigation = make_callback<ICoreWebView2NavigationStartingEventHandler,
                                  &IID_ICoreWebView2NavigationStartingEventHandler>(
      [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        return navigation_starting(args);
      });
  if (auto ok =
          check(core->add_NavigationStarting(navigation.get(), &token), "cannot watch navigations");
      !ok) {
    return ok;
  }
  auto new_window = make_callback<ICoreWebView2NewWindowRequestedEventHandler,
                                  &IID_ICoreWebView2NewWindowRequestedEventHandler>(
      [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        return new_window_requested(args);
      });
  if (auto ok = check(core->add_NewWindowRequested(new_window.get(), &token),
                      "cannot watch new-window requests");
      !ok) {
    return ok;
  }
  const std::wstring filter = win32::to_wide(std::string(windows_asset_scheme) + "://" +
                                             std::string(windows_asset_host) + "/*");
  if (auto ok = check(core->AddWebResourceRequestedFilter(filter.c_str(),
                                                          COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
                      "cannot serve the asset origin");
      !ok) {
    return ok;
  }
  auto resource = make_callback<ICoreWebView2WebResourceRequestedEventHandler,
                                &IID_ICoreWebView2WebResourceRequestedEventHandler>(
      [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        return resource_requested(args);
      });
  if (auto ok = check(core->add_WebResourceRequested(resource.get(), &token),
                      "cannot serve the asset origin");
      !ok) {
    return ok;
  }
  auto message = make_callback<ICoreWebView2WebMessageReceivedEventHandler,
                               &IID_ICoreWebView2WebMessageReceivedEventHandler>(
      [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        return message_received(args);
      });
  if (auto ok = check(core->add_WebMessageReceived(message.get(), &token),
                      "cannot open the page command channel");
      !ok) {
    return ok;
  }
  auto script_added =
      make_callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                    &IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          [](HRESULT, LPCWSTR) { return S_OK; });
  if (auto ok = check(core->AddScriptToExecuteOnDocumentCreated(page_script, script_added.get()),
                      "cannot open the page command channel");
      !ok) {
    return ok;
  }
  auto failed = make_callback<ICoreWebView2ProcessFailedEventHandler,
                              &IID_ICoreWebView2ProcessFailedEventHandler>(
      [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        return process_failed(args);
      });
  if (auto ok = check(core->add_ProcessFailed(failed.get(), &token), "cannot watch the renderer");
      !ok) {
    return ok;
  }
  auto loading = make_callback<ICoreWebView2ContentLoadingEventHandler,
                               &IID_ICoreWebView2ContentLoadingEventHandler>(
      [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) {
        UINT64 id = 0;
        return args != nullptr && SUCCEEDED(args->get_NavigationId(&id)) ? load_ended(true, id)
                                                                         : S_OK;
      });
  if (auto ok = check(core->add_ContentLoading(loading.get(), &token), "cannot watch navigations");
      !ok) {
    return ok;
  }
  auto completed = make_callback<ICoreWebView2NavigationCompletedEventHandler,
                                 &IID_ICoreWebView2NavigationCompletedEventHandler>(
      [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        UINT64 id = 0;
        return args != nullptr && SUCCEEDED(args->get_NavigationId(&id)) ? load_ended(false, id)
                                                                         : S_OK;
      });
  if (auto ok =
          check(core->add_NavigationCompleted(completed.get(), &token), "cannot watch navigations");
      !ok) {
    return ok;
  }
  auto source = make_callback<ICoreWebView2SourceChangedEventHandler,
                              &IID_ICoreWebView2SourceChangedEventHandler>(
      [this](ICoreWebView2*, ICoreWebView2SourceChangedEventArgs*) { return source_changed(); });
  if (auto ok = check(core->add_SourceChanged(source.get(), &token), "cannot watch the page");
      !ok) {
    return ok;
  }
  const auto fourth = core.as<ICoreWebView2_4>(IID_ICoreWebView2_4);
  if (!fourth) return fail(Errc::window_failed, "the WebView2 runtime is too old for downloads");
  auto frame = make_callback<ICoreWebView2FrameCreatedEventHandler,
                             &IID_ICoreWebView2FrameCreatedEventHandler>(
      [this](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) {
        return frame_created(args);
      });
  if (auto ok = check(fourth->add_FrameCreated(frame.get(), &token),
                      "cannot open the page command channel");
      !ok) {
    return ok;
  }
  auto download = make_callback<ICoreWebView2DownloadStartingEventHandler,
                                &IID_ICoreWebView2DownloadStartingEventHandler>(
      [this](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
        return download_starting(args);
      });
  if (auto ok =
          check(fourth->add_DownloadStarting(download.get(), &token), "cannot watch downloads");
      !ok) {
    return ok;
  }
  return attach_page_behaviour();
}

// ProcessFailed
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#add_processfailed,
// COREWEBVIEW2_PROCESS_FAILED_KIND): a render process that exited took the page with it, and a
// navigation brings it back in a new one. A browser process that exited has closed the web view
// ("The app has to recreate a new WebView"): the window gets a new one, later from the loop,
// since this one may not go while its own handler runs. Other kinds leave the page standing (a
// frame's or a helper's process).
HRESULT WebView::process_failed(ICoreWebView2ProcessFailedEventArgs* args) noexcept {
  try {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (args == nullptr || FAILED(args->get_ProcessFailedKind(&kind)) || !core) return S_OK;
    const bool browser = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    if (!browser && kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) return S_OK;
    const bool again = crashes.ended(kit::core::ContentCrashes::Clock::now()) ==
                           kit::core::ContentCrashes::Recovery::show_crash_page &&
                       !crash_page_url.empty();
    stop_settle_timer();
    std::string url = flight.renderer_ended().value_or(shown_url);
    if (again || url.empty()) url = crash_page_url;
    if (browser) {
      post(*runtime, [runtime = runtime, label = label, url = std::move(url), history = crashes] {
        renew_web_view(*runtime, label, url, history);
      });
    } else if (!url.empty()) {
      (void)send(flight.ask(url));
    }
  } catch (...) {
    // nothrow-boundary: nothing may unwind into WebView2
  }
  return S_OK;
}

namespace {

// What the web view draws under its content, white by default, set before its first navigation
// so that no white frame shows before the page paints
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2controller2#put_defaultbackgroundcolor).
// A runtime too old for the interface keeps its white.
void paint_background(const ComPtr<ICoreWebView2Controller>& controller, Colour colour) {
  const auto second = controller.as<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2);
  if (!second) return;
  constexpr BYTE opaque = 255;
  (void)second->put_DefaultBackgroundColor(
      COREWEBVIEW2_COLOR{opaque, colour.red, colour.green, colour.blue});
}

}  // namespace

Result<WebViewPtr> create_web_view(WebViewEnvironment& environment, Runtime& runtime, HWND parent,
                                   const WindowConfig& config, const std::string& url,
                                   const core::ContentCrashes& crashes) {
  WebViewPtr view(new WebView);
  view->crashes = crashes;
  view->shown_url = url;
  view->runtime = &runtime;
  view->label = config.label;
  view->parent = parent;
  view->environment = environment.environment;
  view->on_navigation = config.on_navigation;
  view->on_download = config.on_download;
  view->crash_page_url = config.crash_page_url;

  auto controller = create_and_wait<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                    &IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                    ICoreWebView2Controller>(
      [&](ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
        return environment.environment->CreateCoreWebView2Controller(parent, handler);
      },
      "cannot create the web view");
  if (!controller) return std::unexpected(controller.error());
  view->controller = std::move(*controller);
  if (FAILED(view->controller->get_CoreWebView2(view->core.put())) || !view->core) {
    return fail(Errc::window_failed, "the web view has no content");
  }
  fit_to_parent(*view);
  if (config.background) paint_background(view->controller, *config.background);
  if (auto attached = view->attach(); !attached) return std::unexpected(attached.error());
  if (navigation_allowed(config.on_navigation, url)) {
    if (auto sent = navigate(*view, url); !sent) {
      return fail(Errc::window_failed, sent.error().message);
    }
  }
  return view;
}

Result<void> navigate(WebView& view, const std::string& url) {
  return view.send(view.flight.ask(url));
}

void fit_to_parent(WebView& view) {
  RECT client{};
  if (view.controller && GetClientRect(view.parent, &client) != FALSE) {
    view.controller->put_Bounds(client);
  }
}

void parent_moved(WebView& view) {
  if (view.controller) view.controller->NotifyParentWindowPositionChanged();
}

void take_focus(WebView& view) {
  if (view.controller) view.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

bool creation_pending() {
  return g_creation_pending;
}

}  // namespace kit::platform

// ---------------------------------------------------------------------------------------------
// The page as an application: the portable table (kit/core/page_behaviour.h) on WebView2.

namespace kit::platform {

namespace {

// A virtual key as the table names keys: the keys it lists that type no character by name, any
// other by the character it types without Shift on the user's layout
// (https://learn.microsoft.com/windows/win32/api/winuser/nf-winuser-mapvirtualkeyw,
// MAPVK_VK_TO_CHAR: letters come upper-case, which the table folds).
core::KeyChord key_chord(UINT key) {
  core::KeyChord chord;
  const auto held = [](int vk) { return (GetKeyState(vk) & 0x8000) != 0; };
  chord.modifiers = static_cast<std::uint8_t>((held(VK_CONTROL) ? core::ctrl : 0) |
                                              (held(VK_SHIFT) ? core::shift : 0) |
                                              (held(VK_MENU) ? core::alt : 0));
  switch (key) {
    case VK_F3:
      chord.key = core::Key::f3;
      return chord;
    case VK_F5:
      chord.key = core::Key::f5;
      return chord;
    case VK_F7:
      chord.key = core::Key::f7;
      return chord;
    case VK_F12:
      chord.key = core::Key::f12;
      return chord;
    case VK_LEFT:
      chord.key = core::Key::left;
      return chord;
    case VK_RIGHT:
      chord.key = core::Key::right;
      return chord;
    case VK_HOME:
      chord.key = core::Key::home;
      return chord;
    case VK_ADD:
      chord.key = core::Key::keypad_add;
      return chord;
    case VK_SUBTRACT:
      chord.key = core::Key::keypad_subtract;
      return chord;
    case VK_NUMPAD0:
      chord.key = core::Key::keypad_0;
      return chord;
    case VK_BROWSER_BACK:
      chord.key = core::Key::browser_back;
      return chord;
    case VK_BROWSER_FORWARD:
      chord.key = core::Key::browser_forward;
      return chord;
    case VK_BROWSER_REFRESH:
      chord.key = core::Key::browser_refresh;
      return chord;
    case VK_BROWSER_HOME:
      chord.key = core::Key::browser_home;
      return chord;
    default:
      break;
  }
  // The low word is the character; the top bit marks a dead key, which types none yet.
  constexpr UINT dead_key = 0x80000000U;
  const UINT character = MapVirtualKeyW(key, MAPVK_VK_TO_CHAR);
  if (character == 0 || (character & dead_key) != 0) return chord;
  chord.key = core::Key::character;
  chord.character = static_cast<char32_t>(character & 0xFFFFU);
  return chord;
}

bool key_down(ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
  COREWEBVIEW2_KEY_EVENT_KIND kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP;
  return SUCCEEDED(args->get_KeyEventKind(&kind)) &&
         (kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN ||
          kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN);
}

constexpr double percent_per_factor = 100.0;

// The errors with which WebView2 reports a load that failed at the network level
// (COREWEBVIEW2_WEB_ERROR_STATUS,
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/webview2-idl#corewebview2_web_error_status):
// no server answered, or the connection broke before the page came.
constexpr auto network_failures = std::to_array<COREWEBVIEW2_WEB_ERROR_STATUS>({
    COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE,
    COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT,
    COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE,
    COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED,
    COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET,
    COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED,
    COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT,
});
// The names of the loopback interface that the backend's pages are served on.
constexpr auto loopback_hosts =
    std::to_array<std::string_view>({"127.0.0.1", "localhost", "[::1]"});

bool loopback_page(std::string_view url) {
  const auto parsed = core::parse_url(url);
  return parsed && parsed->scheme() == "http" &&
         std::ranges::find(loopback_hosts, parsed->hostname()) != loopback_hosts.end();
}

// The load retries waiting on a thread timer (SetTimer without a window: the loop's
// DispatchMessageW hands its WM_TIMER to the procedure), by timer.
std::map<UINT_PTR, WebView*>& retry_timers() {
  static std::map<UINT_PTR, WebView*> timers;
  return timers;
}

void CALLBACK retry_timer_fired(HWND /*window*/, UINT /*message*/, UINT_PTR timer,
                                DWORD /*time*/) noexcept {
  try {
    KillTimer(nullptr, timer);
    const auto found = retry_timers().find(timer);
    if (found == retry_timers().end()) return;
    WebView* view = found->second;
    retry_timers().erase(found);
    view->retry_timer = 0;
    view->retry_load();
  } catch (...) {
    // nothrow-boundary: the page stays as it is
  }
}

// WebView2's context menu items by name, the English label in lower camel case
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2contextmenuitem#get_name),
// as the table knows them; any other is MenuItem::other.
struct MenuName {
  std::wstring_view name;
  core::MenuItem item;
};
constexpr auto menu_names = std::to_array<MenuName>({
    {L"cut", core::MenuItem::cut},
    {L"copy", core::MenuItem::copy},
    {L"paste", core::MenuItem::paste},
    {L"pasteAndMatchStyle", core::MenuItem::paste_as_plain_text},
    {L"selectAll", core::MenuItem::select_all},
    {L"spellCheck", core::MenuItem::spelling_guess},
    {L"copyLink", core::MenuItem::copy_link_address},
    {L"back", core::MenuItem::back},
    {L"forward", core::MenuItem::forward},
    {L"reload", core::MenuItem::reload},
    {L"openLinkInNewWindow", core::MenuItem::open_link_in_new_window},
    {L"saveLinkAs", core::MenuItem::download_link},
    {L"saveImageAs", core::MenuItem::download_image},
    {L"copyImage", core::MenuItem::copy_image},
    {L"copyImageLink", core::MenuItem::copy_image_address},
    {L"saveAs", core::MenuItem::save_page},
    {L"print", core::MenuItem::print},
    {L"emoji", core::MenuItem::insert_emoji},
    {L"inspectElement", core::MenuItem::inspect},
});

core::MenuItem menu_item(ICoreWebView2ContextMenuItem* item) {
  COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SUBMENU;
  CoString name;
  if (FAILED(item->get_Kind(&kind)) || FAILED(item->get_Name(name.put()))) {
    return core::MenuItem::other;
  }
  // A submenu is none of the table's items.
  if (kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SUBMENU) return core::MenuItem::other;
  const std::wstring text = name.wide();
  const auto* found =
      std::ranges::find_if(menu_names, [&](const MenuName& entry) { return entry.name == text; });
  return found != menu_names.end() ? found->item : core::MenuItem::other;
}

}  // namespace

// Keys: the browser's own commands are off (AreBrowserAcceleratorKeysEnabled, set below), so
// their keys reach the page as ordinary key events and editing keys keep the engine's handling
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2settings3#put_arebrowseracceleratorkeysenabled).
// A key the table calls the browser's is also kept from the browser one by one
// (icorewebview2acceleratorkeypressedeventargs2), whatever the runtime counts as its own.
HRESULT WebView::accelerator_key(ICoreWebView2AcceleratorKeyPressedEventArgs* args) noexcept {
  try {
    UINT key = 0;
    if (args == nullptr || FAILED(args->get_VirtualKey(&key))) return S_OK;
    const auto use = core::key_use(key_chord(key));
    // The zoom keys are the shell's, pressed and released: the page gets neither.
    if (use == core::KeyUse::zoom_in || use == core::KeyUse::zoom_out ||
        use == core::KeyUse::zoom_reset) {
      args->put_Handled(TRUE);
      if (key_down(args)) zoom_to(core::next_zoom(zoom_percent, use));
      return S_OK;
    }
    if (use == core::KeyUse::page_only) {
      const auto second = ComPtr<ICoreWebView2AcceleratorKeyPressedEventArgs>(args)
                              .as<ICoreWebView2AcceleratorKeyPressedEventArgs2>(
                                  IID_ICoreWebView2AcceleratorKeyPressedEventArgs2);
      if (second) second->put_IsBrowserAcceleratorKeyEnabled(FALSE);
    }
  } catch (...) {
    // nothrow-boundary: the key goes on as the settings say
  }
  return S_OK;
}

// Zoom: the table's steps, set as the controller's ZoomFactor
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2controller#put_zoomfactor)
// and kept in a file of the web view's profile folder for the next start. Ctrl with the wheel
// is the runtime's own zoom (IsZoomControlEnabled stays on), which moves in steps of its own:
// ZoomFactorChanged brings it to the table's next step in that direction.
HRESULT WebView::zoom_changed() noexcept {
  try {
    double factor = 0;
    if (!controller || FAILED(controller->get_ZoomFactor(&factor))) return S_OK;
    const auto percent = static_cast<int>(std::lround(factor * percent_per_factor));
    if (percent == zoom_percent) return S_OK;  // the level set here
    zoom_to(core::next_zoom(
        zoom_percent, percent > zoom_percent ? core::KeyUse::zoom_in : core::KeyUse::zoom_out));
  } catch (...) {
    // nothrow-boundary: the level stays as the runtime left it
  }
  return S_OK;
}

void WebView::zoom_to(int percent) {
  zoom_percent = percent;
  (void)controller->put_ZoomFactor(percent / percent_per_factor);
  if (zoom_file.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(long_path_form(zoom_file.parent_path()), error);
  const std::string text = core::zoom_file_text(percent);
  const HANDLE file = CreateFileW(long_path_form(zoom_file).c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;  // not kept this time; the page is zoomed all the same
  DWORD written = 0;
  (void)WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// The level kept by an earlier start, when the file holds one this program wrote.
void WebView::restore_zoom() {
  auto folder = web_view_data_dir(runtime->context.identity);
  if (!folder) return;
  zoom_file = *folder / win32::to_wide(core::zoom_file_name);
  const HANDLE file = CreateFileW(long_path_form(zoom_file).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  std::string text(core::max_zoom_file_bytes + 1, '\0');
  DWORD read = 0;
  const bool ok =
      ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read, nullptr) != FALSE;
  CloseHandle(file);
  if (!ok) return;
  text.resize(read);
  if (text.size() > core::max_zoom_file_bytes) return;
  if (const auto percent = core::read_zoom_file_text(text); percent && *percent != zoom_percent) {
    zoom_to(*percent);
  }
}

// History: a move back or forward (a page's history.back(), the mouse's buttons, which the
// runtime handles itself) never leads onto or off the shell's own pages. Such a navigation says
// it is one (NavigationKind BACK_OR_FORWARD,
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2navigationstartingeventargs3#get_navigationkind)
// and is cancelled here when the table refuses the step from the page shown.
HRESULT WebView::history_step(ICoreWebView2NavigationStartingEventArgs* args) noexcept {
  try {
    const auto third = ComPtr<ICoreWebView2NavigationStartingEventArgs>(args)
                           .as<ICoreWebView2NavigationStartingEventArgs3>(
                               IID_ICoreWebView2NavigationStartingEventArgs3);
    COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
    if (!third || FAILED(third->get_NavigationKind(&kind)) ||
        kind != COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD) {
      return S_OK;
    }
    CoString uri;
    const core::ShellOrigin shell{windows_asset_scheme, windows_asset_host};
    if (FAILED(args->get_Uri(uri.put())) ||
        !core::history_step_allowed(shown_url, uri.utf8(), shell)) {
      args->put_Cancel(TRUE);
    }
  } catch (...) {
    args->put_Cancel(TRUE);
  }
  return S_OK;
}

// The context menu keeps what the table keeps and loses the rest; separators stay only between
// kept items; a menu left empty is not shown (Handled with no command chosen,
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2contextmenurequestedeventargs#put_handled).
// A page that handles contextmenu itself gets no event: its own menu shows.
HRESULT WebView::context_menu(ICoreWebView2ContextMenuRequestedEventArgs* args) noexcept {
  try {
    ComPtr<ICoreWebView2ContextMenuItemCollection> items;
    UINT32 count = 0;
    if (args == nullptr || FAILED(args->get_MenuItems(items.put())) || !items ||
        FAILED(items->get_Count(&count))) {
      if (args != nullptr) args->put_Handled(TRUE);
      return S_OK;
    }
    // From the end, so that the indices ahead stay; a separator goes unless a kept item
    // follows it and one comes before it.
    bool kept_after = false;
    for (UINT32 i = count; i-- > 0;) {
      ComPtr<ICoreWebView2ContextMenuItem> item;
      if (FAILED(items->GetValueAtIndex(i, item.put())) || !item) continue;
      COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
      (void)item->get_Kind(&kind);
      const bool separator = kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
      const bool keep = separator ? kept_after : core::menu_keeps(menu_item(item.get()));
      if (!keep) {
        (void)items->RemoveValueAtIndex(i);
        continue;
      }
      kept_after = !separator;
    }
    UINT32 left = 0;
    (void)items->get_Count(&left);
    // A separator left first goes too.
    ComPtr<ICoreWebView2ContextMenuItem> first;
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND first_kind = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
    if (left > 0 && SUCCEEDED(items->GetValueAtIndex(0, first.put())) && first &&
        SUCCEEDED(first->get_Kind(&first_kind)) &&
        first_kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR) {
      (void)items->RemoveValueAtIndex(0);
      --left;
    }
    if (left == 0 && !core::empty_menu_shown) args->put_Handled(TRUE);
  } catch (...) {
    args->put_Handled(TRUE);  // no menu rather than the browser's
  }
  return S_OK;
}

// A load of a loopback page that failed at the network level (the backend not answering yet,
// or a connection reset) is tried again after each of the table's delays, then the stopped page
// shows: never a blank window (the built-in error page is off).
HRESULT WebView::navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) noexcept {
  try {
    BOOL success = FALSE;
    COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    if (args == nullptr || FAILED(args->get_IsSuccess(&success))) return S_OK;
    if (success != FALSE) {
      failed_url.clear();
      load_retries = 0;
      return S_OK;
    }
    CoString source;
    if (FAILED(args->get_WebErrorStatus(&status)) ||
        std::ranges::find(network_failures, status) == network_failures.end() ||
        FAILED(core->get_Source(source.put())) || !loopback_page(source.utf8())) {
      return S_OK;
    }
    if (source.utf8() != failed_url) {
      failed_url = source.utf8();
      load_retries = 0;
    }
    stop_load_retry();
    if (load_retries < core::load_retry_delays.size()) {
      const auto delay = core::load_retry_delays.at(load_retries++);
      retry_timer = SetTimer(nullptr, 0, static_cast<UINT>(delay.count()), retry_timer_fired);
      if (retry_timer != 0) retry_timers().insert_or_assign(retry_timer, this);
      return S_OK;
    }
    failed_url.clear();
    load_retries = 0;
    if (!crash_page_url.empty()) (void)navigate(*this, crash_page_url);
  } catch (...) {
    // nothrow-boundary: the page stays as it is
  }
  return S_OK;
}

void WebView::retry_load() {
  if (!failed_url.empty()) (void)navigate(*this, failed_url);
}

void WebView::stop_load_retry() noexcept {
  if (retry_timer == 0) return;
  KillTimer(nullptr, retry_timer);
  retry_timers().erase(retry_timer);
  retry_timer = 0;
}

Result<void> WebView::attach_page_behaviour() {
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(core->get_Settings(settings.put())) && settings) {
    if (const auto third = settings.as<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
      third->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
    // Swiping moves in the history in a browser; pinching zooms where the system has it
    // (icorewebview2settings6, icorewebview2settings5).
    if (const auto sixth = settings.as<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6)) {
      sixth->put_IsSwipeNavigationEnabled(core::swipe_navigates ? TRUE : FALSE);
    }
    if (const auto fifth = settings.as<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5)) {
      fifth->put_IsPinchZoomEnabled(core::pinch_zooms ? TRUE : FALSE);
    }
  }
  EventRegistrationToken token{};
  auto key = make_callback<ICoreWebView2AcceleratorKeyPressedEventHandler,
                           &IID_ICoreWebView2AcceleratorKeyPressedEventHandler>(
      [this](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
        return accelerator_key(args);
      });
  if (FAILED(controller->add_AcceleratorKeyPressed(key.get(), &token))) {
    return fail(Errc::window_failed, "cannot watch the keyboard");
  }
  auto zoom = make_callback<ICoreWebView2ZoomFactorChangedEventHandler,
                            &IID_ICoreWebView2ZoomFactorChangedEventHandler>(
      [this](ICoreWebView2Controller*, IUnknown*) { return zoom_changed(); });
  if (FAILED(controller->add_ZoomFactorChanged(zoom.get(), &token))) {
    return fail(Errc::window_failed, "cannot watch the zoom");
  }
  auto history = make_callback<ICoreWebView2NavigationStartingEventHandler,
                               &IID_ICoreWebView2NavigationStartingEventHandler>(
      [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        return history_step(args);
      });
  if (FAILED(core->add_NavigationStarting(history.get(), &token))) {
    return fail(Errc::window_failed, "cannot watch navigations");
  }
  if (const auto eleventh = core.as<ICoreWebView2_11>(IID_ICoreWebView2_11)) {
    auto menu = make_callback<ICoreWebView2ContextMenuRequestedEventHandler,
                              &IID_ICoreWebView2ContextMenuRequestedEventHandler>(
        [](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
          return context_menu(args);
        });
    if (FAILED(eleventh->add_ContextMenuRequested(menu.get(), &token))) {
      return fail(Errc::window_failed, "cannot watch the context menu");
    }
  } else if (settings) {
    // A runtime without the event: no menu rather than the browser's.
    settings->put_AreDefaultContextMenusEnabled(FALSE);
  }
  auto completed = make_callback<ICoreWebView2NavigationCompletedEventHandler,
                                 &IID_ICoreWebView2NavigationCompletedEventHandler>(
      [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        return navigation_completed(args);
      });
  if (FAILED(core->add_NavigationCompleted(completed.get(), &token))) {
    return fail(Errc::window_failed, "cannot watch the page's loads");
  }
  auto fullscreen = make_callback<ICoreWebView2ContainsFullScreenElementChangedEventHandler,
                                  &IID_ICoreWebView2ContainsFullScreenElementChangedEventHandler>(
      [this](ICoreWebView2*, IUnknown*) { return fullscreen_changed(); });
  if (FAILED(core->add_ContainsFullScreenElementChanged(fullscreen.get(), &token))) {
    return fail(Errc::window_failed, "cannot watch the page's fullscreen");
  }
  restore_zoom();
  return {};
}

// A page element went fullscreen, or left it (Escape, or the page's exitFullscreen): WebView2
// only reports it and fills the web view's bounds
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#add_containsfullscreenelementchanged);
// the window fills the monitor as the behaviour table says, and comes back as it was.
HRESULT WebView::fullscreen_changed() noexcept {
  try {
    BOOL full = FALSE;
    if (!core || FAILED(core->get_ContainsFullScreenElement(&full))) return S_OK;
    set_fullscreen(parent, full != FALSE && core::page_behaviour.fullscreen.fills_monitor);
  } catch (...) {
    // nothrow-boundary: nothing may unwind into WebView2
  }
  return S_OK;
}

}  // namespace kit::platform
