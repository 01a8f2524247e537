// Proves the WebView2 double and its test client together, under Wine: the tests start this
// same program with --shell, where it plays a small shell (a window, LoadLibraryW of the double,
// the environment, the controller, settings and event handlers with simple rules), and drive it
// through WebViewDouble. The shell tells the test what its handlers saw by posting web messages
// ("post-string ..." records), and reports any broken expectation as "problem ..." plus a
// nonzero exit code, so the tests see faults on either side.
#include <objidl.h>
#include <shlwapi.h>
#include <windows.h>

#include <WebView2.h>
#include <gtest/gtest.h>

#include "control.h"

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace qel::webview2_double;
using namespace std::chrono_literals;

// GetModuleFileNameW returns the number of characters it copied, without the terminating NUL, so
// the resize cuts the string to the path itself. The buffer holds 32768 characters, far beyond
// MAX_PATH, so a deep build folder isn't truncated.
std::filesystem::path own_dir() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return std::filesystem::path(path).parent_path();
}

// Where the shell keeps its profile; not created, only passed on.
std::filesystem::path user_data_folder() {
  // The space and the non-ASCII letter are there on purpose: the folder must survive the double's
  // record, where the first test looks for it as UTF-8 and percent-encoded.
  return own_dir() / L"user data Zo\u00eb";
}

// Turns a string a COM getter allocated into an owned value and frees the original, so each
// out-parameter must pass through here exactly once. A null pointer gives an empty string, and
// CoTaskMemFree accepts null, so a getter that left its pointer unset needs no check by the
// caller. The copy has to be made before the free.
std::wstring take(LPWSTR text) {
  std::wstring value = text != nullptr ? text : L"";
  CoTaskMemFree(text);
  return value;
}

// Lower-case digits without a prefix or padding, so 0x1A2B gives "1a2b". The first test compares
// this text with the window handle in the double's "controller" record, so both must be spelled
// alike. Sixteen digits of a 64-bit value fit the buffer easily.
std::string hex_of(std::uintptr_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// ---------------------------------------------------------------------------------------------
// The shell.

// Exit codes of the shell, which the tests expect.
constexpr int exit_problem = 1;
// The create call itself returned ERROR_FILE_NOT_FOUND and its handler did not run during the wait
// that follows.
constexpr int exit_environment_failed_at_once = 21;
// The create call succeeded, but its handler was later given E_FAIL and no environment.
constexpr int exit_environment_failed_later = 22;
// The environment arrived, but the controller's handler was given E_FAIL and no controller.
constexpr int exit_controller_failed = 23;

// The state shared by run_shell, set_up and the event handlers. The handlers are mostly lambdas
// without captures, so they reach it through the one global below. It has no lock, because the
// handlers are expected on the UI thread, which check_context verifies for a number of them.
// run_shell assigns a fresh value at the end, which drops the COM references held here before
// CoUninitialize.
struct Shell {
  HWND window = nullptr;
  // Set before the double is loaded, so check_context has it for the first completion.
  DWORD ui_thread = 0;
  bool in_call = false;  // inside a call whose completion must come later
  // Set as the first step of the environment handler, whatever result it was given. run_shell
  // reads it after a failed create call to prove that the handler did not run.
  bool environment_completed = false;
  // True when the test gave the shell a channel name. Without one nobody could send "quit", so the
  // shell ends by itself once its script completion has come.
  bool channel = false;
  // Stays 0 until problem() changes it. It takes effect when the shell quits with it, so a fault
  // noticed early still shows in the final exit code.
  int exit_code = 0;
  // Kept beyond the controller's creation: the resource handler builds its responses with it, and
  // recreate_web_view asks it for a second controller.
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  // Held as ICoreWebView2_4 because DownloadStarting and FrameCreated came with that interface. It
  // is null before set_up and while a web view is being replaced, and report() relies on that.
  ComPtr<ICoreWebView2_4> view;
  // The download that started last, so that the message "download-control" has an operation to
  // call. A newer download replaces it.
  ComPtr<ICoreWebView2DownloadOperation> download;
  // A deferral a handler took, completed on the message "complete" after `complete` ran.
  ComPtr<ICoreWebView2Deferral> deferral;
  // Holds the decision put off by a handler. The lambdas stored here keep the event's args in a
  // ComPtr, since they are used after the handler has returned. There is one slot for it and one
  // for the deferral, so a test must send "complete" before it provokes the next deferred event.
  std::function<void()> complete;
  // The registration of the second message handler, the one handler the shell can remove again.
  // The tokens of the others are overwritten or dropped.
  EventRegistrationToken extra_token{};
  // What the shell learnt while it had no web view to report through (its browser process had
  // exited), reported once the new one is set up.
  std::vector<std::wstring> later;
};

// One instance for the whole process. In the test process it stays at its defaults, since the code
// that fills it runs under --shell.
Shell shell;

// Tells the test something through the double.
void report(const std::wstring& text) {
  // The double turns this call into a "post-string" record. Without a web view the text is dropped
  // silently, so whatever is learnt in that gap goes into shell.later instead.
  if (shell.view) shell.view->PostWebMessageAsString(text.c_str());
}

// Reports a broken expectation in three ways, so it is seen even when one is unavailable: as a
// message if there is a web view, on stderr, and in the exit code. It does not end the shell, so
// one run can report several problems.
void problem(const std::wstring& what) {
  report(L"problem " + what);
  std::fwprintf(stderr, L"shell problem: %ls\n", what.c_str());
  shell.exit_code = exit_problem;
}

// Judges by FAILED, so a success code other than S_OK, such as S_FALSE, passes. The name of the
// call is part of the report, because the HRESULT is not.
void expect_ok(HRESULT hr, const wchar_t* what) {
  if (FAILED(hr)) problem(std::wstring(what) + L" failed");
}

// Every completion and event must come on the UI thread, never inside the call that caused it.
void check_context(const wchar_t* what) {
  // in_call is true just while a create or script call is on the stack. A completion run from
  // inside such a call finds it set; one run later from the message loop finds it cleared. Code
  // that adds another asynchronous call must set and clear the flag around it for this check to
  // mean anything.
  if (GetCurrentThreadId() != shell.ui_thread) problem(std::wstring(what) + L" on another thread");
  if (shell.in_call) problem(std::wstring(what) + L" completed synchronously");
}

// WM_QUIT is delivered after the messages already posted to the queue, so those are still
// dispatched before pump_messages returns this code.
void quit(int code) {
  PostQuitMessage(code);
}

// Reduces a result to a word the tests can compare. "invalid-state" is what the browser-exit test
// expects from the methods of a closed web view and controller; any other code, S_FALSE included,
// becomes "other".
std::wstring hresult_name(HRESULT hr) {
  if (hr == S_OK) return L"ok";
  if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_STATE)) return L"invalid-state";
  return L"other";
}

// Declared early because the two depend on each other: set_up registers the ProcessFailed handler,
// that handler calls recreate_web_view, and recreate_web_view runs set_up again for the new
// controller.
void set_up();

// Frames: each one created (in the top document or, nested, in a frame) reports itself, and its
// navigations, messages and end; the rule for frames: anything but https://blocked.example/.
// A frame's message is echoed back to that frame.
void watch_frame(ICoreWebView2Frame* frame, const std::wstring& where) {
  // Recurses through the FrameCreated handler at the end, so nesting of any depth is watched. The
  // frame pointer is borrowed from the caller; the handlers use the sender they are given instead
  // of capturing it.
  LPWSTR name = nullptr;
  frame->get_Name(&name);
  UINT32 id = 0;
  // The id came with ICoreWebView2Frame5. Without that interface the number stays 0, and the
  // frame's reports would carry 0.
  if (const auto fifth =
          ComPtr<ICoreWebView2Frame>(frame).as<ICoreWebView2Frame5>(IID_ICoreWebView2Frame5)) {
    fifth->get_FrameId(&id);
  }
  // Captured by value in each handler below, because they run long after this call has returned.
  // It ties a report to its frame even once the frame is gone.
  const std::wstring number = std::to_wstring(id);
  // Gives for example "frame 1 outer in page" for a frame of the top document and "frame 2 inner
  // in frame 1" for one nested in it.
  report(L"frame " + number + L" " + take(name) + L" in " + where);
  EventRegistrationToken token{};
  frame->add_Destroyed(
      make_callback<ICoreWebView2FrameDestroyedEventHandler,
                    &IID_ICoreWebView2FrameDestroyedEventHandler>([number](
                                                                      ICoreWebView2Frame* sender,
                                                                      IUnknown*) {
        BOOL gone = FALSE;
        // Asked inside the event on purpose: the tests expect "frame-gone 2 1", so the frame must
        // already count as destroyed when its handler runs.
        sender->IsDestroyed(&gone);
        report(L"frame-gone " + number + L" " + std::to_wstring(gone));
        return S_OK;
      }).get(),
      &token);
  // Navigation and message events of a frame need ICoreWebView2Frame2. Without it the function
  // stops here, and frames nested in this one are not watched either.
  const auto second =
      ComPtr<ICoreWebView2Frame>(frame).as<ICoreWebView2Frame2>(IID_ICoreWebView2Frame2);
  if (!second) {
    problem(L"no ICoreWebView2Frame2");
    return;
  }
  second->add_NavigationStarting(
      make_callback<ICoreWebView2FrameNavigationStartingEventHandler,
                    &IID_ICoreWebView2FrameNavigationStartingEventHandler>(
          [number](ICoreWebView2Frame*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            BOOL redirected = FALSE;
            BOOL cancelled = FALSE;
            args->get_Uri(&uri);
            args->get_IsRedirected(&redirected);
            // The web view's FrameNavigationStarting ran first, on the same args.
            args->get_Cancel(&cancelled);
            const std::wstring text = take(uri);
            args->put_Cancel(text.starts_with(L"https://blocked.example/"));
            report(L"frame-nav " + number + L" " + text + L" " + std::to_wstring(redirected) +
                   L" " + std::to_wstring(cancelled));
            return S_OK;
          })
          .get(),
      &token);
  second->add_WebMessageReceived(
      make_callback<ICoreWebView2FrameWebMessageReceivedEventHandler,
                    &IID_ICoreWebView2FrameWebMessageReceivedEventHandler>(
          [number](ICoreWebView2Frame* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
            LPWSTR source = nullptr;
            LPWSTR json = nullptr;
            args->get_Source(&source);
            args->get_WebMessageAsJson(&json);
            // The JSON is taken into a string of its own first, since it is needed again for the
            // echo after the report.
            const std::wstring message = take(json);
            report(L"frame-message " + number + L" " + take(source));
            const auto frame2 =
                ComPtr<ICoreWebView2Frame>(sender).as<ICoreWebView2Frame2>(IID_ICoreWebView2Frame2);
            // Posting through the frame, not through shell.view, is the point: the test expects
            // "frame-post-json 1" and no "post-json" record of the web view.
            if (frame2) expect_ok(frame2->PostWebMessageAsJson(message.c_str()), L"frame post");
            return S_OK;
          })
          .get(),
      &token);
  if (const auto seventh =
          ComPtr<ICoreWebView2Frame>(frame).as<ICoreWebView2Frame7>(IID_ICoreWebView2Frame7)) {
    seventh->add_FrameCreated(
        make_callback<ICoreWebView2FrameChildFrameCreatedEventHandler,
                      &IID_ICoreWebView2FrameChildFrameCreatedEventHandler>(
            [number](ICoreWebView2Frame*, ICoreWebView2FrameCreatedEventArgs* args) {
              ComPtr<ICoreWebView2Frame> child;
              args->get_Frame(child.put());
              // The child's reports name this frame as their place, so a test can tell nesting
              // apart from a second frame in the page.
              watch_frame(child.get(), L"frame " + number);
              return S_OK;
            })
            .get(),
        &token);
  } else {
    problem(L"no ICoreWebView2Frame7");
  }
}

// A browser process that exited took the web view: the shell makes a new one from the same
// environment, as the runtime's documentation asks.
void recreate_web_view() {
  // Cleared before the new controller is asked for: report() then drops its text instead of
  // calling the closed web view, and "download-control" can't reach an operation of the old one.
  // The old controller stays referenced until its successor arrives.
  shell.view = nullptr;
  shell.download = nullptr;
  const HRESULT created = shell.environment->CreateCoreWebView2Controller(
      shell.window, make_callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                  &IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                        [](HRESULT made, ICoreWebView2Controller* controller) {
                          // There is no web view to report this through, so the exit code has to
                          // tell the test.
                          if (FAILED(made)) {
                            quit(exit_problem);
                            return S_OK;
                          }
                          // Replaces the old controller before set_up runs, because set_up takes
                          // the web view, the handlers and the settings from shell.controller.
                          // Since everything is registered again on the new web view, the test can
                          // go on sending it messages.
                          shell.controller = ComPtr<ICoreWebView2Controller>(controller);
                          set_up();
                          return S_OK;
                        })
                        .get());
  if (FAILED(created)) shell.later.push_back(L"problem the new controller failed");
}

// The app-like page's events. The shell's rules: history navigations back to
// https://app.local/first are cancelled; Ctrl+K is the shell's own key and F3 stays the page's;
// every context menu loses "inspectElement", a link to https://app.local/mine gets the shell's
// own menu with "copyLink" chosen, a selection "later" is decided on the message "complete";
// notifications are allowed, the camera denied, geolocation decided on "complete", anything
// else left to the runtime; alert and prompt are accepted (the prompt's answer "answer to
// <message>"), confirm dismissed, beforeunload decided (accepted) on "complete".
void register_page_handlers() {
  // Runs after register_handlers, and for NavigationStarting that order matters: the general
  // handler there sets Cancel to TRUE or FALSE, and the one here may then turn it to TRUE.
  // Registered the other way round, the general rule would undo the cancelled history navigation.
  // The tests see the order as "nav ..." followed by "history-nav ...".
  auto& view = shell.view;
  // Reused by each registration below and overwritten each time, since none of these handlers is
  // ever removed.
  EventRegistrationToken token{};
  view->add_NavigationStarting(
      make_callback<ICoreWebView2NavigationStartingEventHandler,
                    &IID_ICoreWebView2NavigationStartingEventHandler>(
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            const auto third = ComPtr<ICoreWebView2NavigationStartingEventArgs>(args)
                                   .as<ICoreWebView2NavigationStartingEventArgs3>(
                                       IID_ICoreWebView2NavigationStartingEventArgs3);
            // Starts as a new document, so if the kind can't be read the handler reports the
            // problem and then treats the navigation as an ordinary one.
            COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
            if (!third || FAILED(third->get_NavigationKind(&kind))) problem(L"no navigation kind");
            if (kind != COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD) return S_OK;
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            const std::wstring text = take(uri);
            // Leaves Cancel alone for other addresses instead of writing FALSE, so the general
            // handler's refusal stands. Going back to about:blank is therefore still cancelled,
            // since that is not a page of the app.
            if (text == L"https://app.local/first") args->put_Cancel(TRUE);
            report(L"history-nav " + text);
            return S_OK;
          })
          .get(),
      &token);
  view->add_HistoryChanged(
      make_callback<ICoreWebView2HistoryChangedEventHandler,
                    &IID_ICoreWebView2HistoryChangedEventHandler>([](ICoreWebView2* sender,
                                                                     IUnknown*) {
        BOOL back = FALSE;
        BOOL forward = FALSE;
        sender->get_CanGoBack(&back);
        sender->get_CanGoForward(&forward);
        // Back first, then forward: "history 1 0" means there is an entry behind the current one
        // and none ahead.
        report(L"history " + std::to_wstring(back) + L" " + std::to_wstring(forward));
        return S_OK;
      }).get(),
      &token);
  view->add_ContainsFullScreenElementChanged(
      make_callback<ICoreWebView2ContainsFullScreenElementChangedEventHandler,
                    &IID_ICoreWebView2ContainsFullScreenElementChangedEventHandler>(
          [](ICoreWebView2* sender, IUnknown*) {
            BOOL full = FALSE;
            sender->get_ContainsFullScreenElement(&full);
            // Read from the sender, because the event's own args carry nothing.
            report(L"fullscreen " + std::to_wstring(full));
            return S_OK;
          })
          .get(),
      &token);
  view->add_PermissionRequested(
      make_callback<ICoreWebView2PermissionRequestedEventHandler,
                    &IID_ICoreWebView2PermissionRequestedEventHandler>(
          [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            COREWEBVIEW2_PERMISSION_KIND kind{};
            BOOL user = FALSE;
            LPWSTR uri = nullptr;
            args->get_PermissionKind(&kind);
            args->get_IsUserInitiated(&user);
            args->get_Uri(&uri);
            // The order is kind, address, and whether the user caused the request. It is reported
            // before the decision, so the test finds it ahead of the double's "permission-decided"
            // record.
            report(L"permission " + std::to_wstring(kind) + L" " + take(uri) + L" " +
                   std::to_wstring(user));
            // A kind without a branch here keeps the state it came with. The clipboard case in the
            // tests shows this: it ends as "prompt", the runtime's own question.
            if (kind == COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS) {
              args->put_State(COREWEBVIEW2_PERMISSION_STATE_ALLOW);
            } else if (kind == COREWEBVIEW2_PERMISSION_KIND_CAMERA) {
              args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
            } else if (kind == COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION) {
              // With the deferral taken, the request stays open after this handler returns and the
              // command answers "done deferred". The state is put later, when the message
              // "complete" runs the stored lambda, and then the deferral is completed.
              args->GetDeferral(shell.deferral.put());
              shell.complete = [args = ComPtr<ICoreWebView2PermissionRequestedEventArgs>(args)] {
                args->put_State(COREWEBVIEW2_PERMISSION_STATE_ALLOW);
              };
            }
            return S_OK;
          })
          .get(),
      &token);
  view->add_ScriptDialogOpening(
      make_callback<ICoreWebView2ScriptDialogOpeningEventHandler,
                    &IID_ICoreWebView2ScriptDialogOpeningEventHandler>(
          [](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
            COREWEBVIEW2_SCRIPT_DIALOG_KIND kind{};
            LPWSTR message = nullptr;
            LPWSTR uri = nullptr;
            LPWSTR default_text = nullptr;
            args->get_Kind(&kind);
            args->get_Message(&message);
            args->get_Uri(&uri);
            args->get_DefaultText(&default_text);
            // Kept in a string because it is used twice, in the report and in the prompt's answer;
            // the address and the default text are used once.
            const std::wstring text = take(message);
            report(L"dialog " + std::to_wstring(kind) + L" " + take(uri) + L" " + text + L" " +
                   take(default_text));
            // A confirm dialog matches none of the branches, and returning without Accept
            // dismisses it. The test sees "script-dialog-closed 1 0", against "0 1" for the
            // accepted alert.
            if (kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT) args->Accept();
            if (kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT) {
              // The text goes in before Accept. For the message "name?" the answer is "answer to
              // name?".
              args->put_ResultText((L"answer to " + text).c_str());
              args->Accept();
            }
            if (kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD) {
              args->GetDeferral(shell.deferral.put());
              shell.complete = [args = ComPtr<ICoreWebView2ScriptDialogOpeningEventArgs>(args)] {
                args->Accept();
              };
            }
            return S_OK;
          })
          .get(),
      &token);
  // ContextMenuRequested came with ICoreWebView2_11, so it needs a query beyond the interface the
  // shell keeps. If that fails, the remaining handlers are still registered.
  const auto eleventh = shell.view.as<ICoreWebView2_11>(IID_ICoreWebView2_11);
  if (!eleventh) {
    problem(L"no ICoreWebView2_11");
  } else {
    eleventh->add_ContextMenuRequested(
        make_callback<ICoreWebView2ContextMenuRequestedEventHandler,
                      &IID_ICoreWebView2ContextMenuRequestedEventHandler>(
            [](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
              ComPtr<ICoreWebView2ContextMenuItemCollection> items;
              ComPtr<ICoreWebView2ContextMenuTarget> target;
              args->get_MenuItems(items.put());
              args->get_ContextMenuTarget(target.put());
              COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND kind{};
              BOOL editable = FALSE;
              BOOL has_link = FALSE;
              LPWSTR link = nullptr;
              LPWSTR selection = nullptr;
              target->get_Kind(&kind);
              target->get_IsEditable(&editable);
              target->get_HasLinkUri(&has_link);
              target->get_LinkUri(&link);
              target->get_SelectionText(&selection);
              const std::wstring link_text = take(link);
              const std::wstring selected = take(selection);
              // The three numbers are the target's kind, whether it is editable and whether it has
              // a link, so a link gives "menu 0 0 1". The item names follow.
              std::wstring seen = L"menu " + std::to_wstring(kind) + L" " +
                                  std::to_wstring(editable) + L" " + std::to_wstring(has_link);
              UINT32 count = 0;
              items->get_Count(&count);
              // Command ids are given out by the runtime, so the one of "copyLink" has to be found
              // by name. It stays -1 when the menu has no such item.
              INT32 copy_link = -1;
              // Counts down so that removing an item can't shift one that is still to be visited.
              // With count 3 the indices are 2, 1, 0; with count 0 the body doesn't run, although
              // i is unsigned. As a result the report lists the items backwards, which the tests'
              // expected lines reflect.
              for (UINT32 i = count; i-- > 0;) {
                ComPtr<ICoreWebView2ContextMenuItem> item;
                items->GetValueAtIndex(i, item.put());
                LPWSTR name = nullptr;
                COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND item_kind{};
                INT32 command = 0;
                item->get_Name(&name);
                item->get_Kind(&item_kind);
                item->get_CommandId(&command);
                const std::wstring item_name = take(name);
                // Separators are left out of the report but do take up an index, so they are part
                // of count.
                if (item_kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR) continue;
                seen += L" " + item_name;
                if (item_name == L"copyLink") copy_link = command;
                if (item_name == L"inspectElement") items->RemoveValueAtIndex(i);
              }
              ComPtr<ICoreWebView2ContextMenuItem> past;
              // count was read before anything was removed, so this index is past the end whether
              // or not "inspectElement" was there. The call must say E_INVALIDARG.
              if (items->GetValueAtIndex(count, past.put()) != E_INVALIDARG) {
                problem(L"an item past the end");
              }
              report(seen);
              if (link_text == L"https://app.local/mine") {
                // Handled together with a command id runs that item without showing a menu. The
                // test sees "context-menu-command copyLink" in place of the usual list.
                args->put_Handled(TRUE);
                args->put_SelectedCommandId(copy_link);
              } else if (selected == L"later") {
                args->GetDeferral(shell.deferral.put());
                // Nothing is left to decide, as the item was removed above. Storing an empty
                // action replaces any earlier one, so the message "complete" just completes the
                // deferral and the menu appears as "copy,print".
                shell.complete = [] {};
              }
              return S_OK;
            })
            .get(),
        &token);
  }
  // Keys and zoom are events of the controller, not of the web view, so both are registered on
  // shell.controller and again for each new one.
  shell.controller->add_AcceleratorKeyPressed(
      make_callback<ICoreWebView2AcceleratorKeyPressedEventHandler,
                    &IID_ICoreWebView2AcceleratorKeyPressedEventHandler>(
          [](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
            COREWEBVIEW2_KEY_EVENT_KIND kind{};
            UINT key = 0;
            INT lparam = 0;
            COREWEBVIEW2_PHYSICAL_KEY_STATUS status{};
            args->get_KeyEventKind(&kind);
            args->get_VirtualKey(&key);
            args->get_KeyEventLParam(&lparam);
            args->get_PhysicalKeyStatus(&status);
            // The high bit of GetKeyState says whether the key is down. The event has no field for
            // modifiers, so the handler relies on the thread's key state being right while it
            // runs, and the test checks that too.
            const bool ctrl = (GetKeyState(VK_CONTROL) & 0x8000) != 0;
            const bool alt = (GetKeyState(VK_MENU) & 0x8000) != 0;
            // Ctrl+K pressed gives "key 0 75 10 00": kind 0, virtual key 75, Ctrl without Alt,
            // then the release flag of the key status and the top bit of lParam. That bit is set
            // for a key going up, so releasing F5 gives "key 1 116 00 11", where both agree.
            report(L"key " + std::to_wstring(kind) + L" " + std::to_wstring(key) + L" " +
                   std::to_wstring(ctrl) + std::to_wstring(alt) + L" " +
                   std::to_wstring(status.IsKeyReleased) +
                   std::to_wstring((static_cast<UINT>(lparam) >> 31U) & 1U));
            // The virtual key code of a letter is its upper-case character, so the comparison
            // holds whatever the state of Shift.
            if (ctrl && key == 'K') args->put_Handled(TRUE);
            if (key == VK_F3) {
              const auto second = ComPtr<ICoreWebView2AcceleratorKeyPressedEventArgs>(args)
                                      .as<ICoreWebView2AcceleratorKeyPressedEventArgs2>(
                                          IID_ICoreWebView2AcceleratorKeyPressedEventArgs2);
              // Unlike Handled, this leaves the key to the page and just takes the browser's own
              // action away. The test expects "handled=0 action=page" for F3.
              if (second) second->put_IsBrowserAcceleratorKeyEnabled(FALSE);
            }
            return S_OK;
          })
          .get(),
      &token);
  shell.controller->add_ZoomFactorChanged(
      make_callback<ICoreWebView2ZoomFactorChangedEventHandler,
                    &IID_ICoreWebView2ZoomFactorChangedEventHandler>(
          [](ICoreWebView2Controller* sender, IUnknown*) {
            double factor = 0;
            sender->get_ZoomFactor(&factor);
            wchar_t text[32];
            // The %g format drops trailing zeros, so the factors appear as "1.1", "2" and "1", the
            // way the tests spell them.
            std::swprintf(text, 32, L"%g", factor);
            report(L"zoom " + std::wstring(text));
            return S_OK;
          })
          .get(),
      &token);
}

// Settings the tests ask the shell to put, by message.
bool put_setting(const std::wstring& message) {
  // Returns true when the message names a setting and the setting was put. On false the caller
  // goes on comparing the message with its remaining commands, so an unknown text is not an error
  // here, and a setting that could not be put ends up as a plain "text" report.
  ComPtr<ICoreWebView2Settings> settings;
  if (FAILED(shell.view->get_Settings(settings.put()))) return false;
  // With the runtime's dialogs off, ScriptDialogOpening is raised and the shell's own rules for
  // dialogs apply.
  if (message == L"own-dialogs")
    return SUCCEEDED(settings->put_AreDefaultScriptDialogsEnabled(FALSE));
  if (message == L"menus-off") return SUCCEEDED(settings->put_AreDefaultContextMenusEnabled(FALSE));
  if (message == L"menus-on") return SUCCEEDED(settings->put_AreDefaultContextMenusEnabled(TRUE));
  if (message == L"zoom-off") return SUCCEEDED(settings->put_IsZoomControlEnabled(FALSE));
  if (message == L"error-page-off")
    return SUCCEEDED(settings->put_IsBuiltInErrorPageEnabled(FALSE));
  if (message == L"browser-keys-off") {
    // The newer settings live in later interfaces. A missing one makes the result false through
    // the null check before the put.
    const auto third = settings.as<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3);
    return third && SUCCEEDED(third->put_AreBrowserAcceleratorKeysEnabled(FALSE));
  }
  if (message == L"pinch-off") {
    const auto fifth = settings.as<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5);
    return fifth && SUCCEEDED(fifth->put_IsPinchZoomEnabled(FALSE));
  }
  if (message == L"swipe-off") {
    const auto sixth = settings.as<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6);
    return sixth && SUCCEEDED(sixth->put_IsSwipeNavigationEnabled(FALSE));
  }
  return false;
}

// Registers the handlers the shell needs for navigation, messages, resources, downloads, failures
// and frames. They must be in place before set_up navigates, or the first navigation's events
// would be missed. Handlers of one event run in the order of registration, which the tests rely on
// when they index the records.
void register_handlers() {
  auto& view = shell.view;
  EventRegistrationToken token{};

  view->add_NavigationStarting(
      make_callback<ICoreWebView2NavigationStartingEventHandler,
                    &IID_ICoreWebView2NavigationStartingEventHandler>(
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            // One of the places where the rule is checked for an event: Navigate must not raise
            // this from inside the call, and it must arrive on the UI thread.
            check_context(L"NavigationStarting");
            LPWSTR uri = nullptr;
            BOOL redirected = FALSE;
            BOOL user = FALSE;
            UINT64 id = 0;
            args->get_Uri(&uri);
            args->get_IsRedirected(&redirected);
            args->get_IsUserInitiated(&user);
            args->get_NavigationId(&id);
            const std::wstring text = take(uri);
            // The rule: the app's own pages only.
            args->put_Cancel(!text.starts_with(L"https://app.local/"));
            report(L"nav " + text + L" " + std::to_wstring(redirected) + L" " +
                   std::to_wstring(user) + L" " + std::to_wstring(id));
            return S_OK;
          })
          .get(),
      &token);

  view->add_NewWindowRequested(
      make_callback<ICoreWebView2NewWindowRequestedEventHandler,
                    &IID_ICoreWebView2NewWindowRequestedEventHandler>(
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            LPWSTR uri = nullptr;
            BOOL user = FALSE;
            args->get_Uri(&uri);
            args->get_IsUserInitiated(&user);
            // The app's pages opened by the user get a window; anything else is handled (the
            // shell would open it in the browser).
            if (take(uri).starts_with(L"https://app.local/") && user) {
              args->put_NewWindow(shell.view.get());
            }
            // Set in both cases, so the runtime opens no window of its own. A refused request
            // therefore answers "handled=1 window=0".
            args->put_Handled(TRUE);
            return S_OK;
          })
          .get(),
      &token);

  view->add_WebResourceRequested(
      make_callback<ICoreWebView2WebResourceRequestedEventHandler,
                    &IID_ICoreWebView2WebResourceRequestedEventHandler>(
          [](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            ComPtr<ICoreWebView2WebResourceRequest> request;
            args->get_Request(request.put());
            LPWSTR uri = nullptr;
            LPWSTR method = nullptr;
            COREWEBVIEW2_WEB_RESOURCE_CONTEXT context{};
            request->get_Uri(&uri);
            request->get_Method(&method);
            args->get_ResourceContext(&context);
            const std::wstring text = take(uri);
            // Returning without a response leaves the request unanswered by the host, which the
            // command reports as "done none". That differs from "done unfiltered", where no filter
            // matched.
            if (text.ends_with(L"/missing")) return S_OK;
            // A NUL and a 0xFF byte sit in the middle, so a body treated as text somewhere on its
            // way would come back cut or changed. The test expects all nine bytes,
            // "68656c6c6f00ff2077" in hex.
            static constexpr BYTE bytes[] = {'h', 'e', 'l', 'l', 'o', 0, 0xFF, ' ', 'w'};
            // SHCreateMemStream copies the bytes and returns a stream whose reference already
            // belongs to the caller, so it is adopted.
            ComPtr<IStream> stream = ComPtr<IStream>::adopt(SHCreateMemStream(bytes, sizeof bytes));
            // The request's method and context are sent back as headers, which lets the test see
            // what the handler was given. The lines are separated by CR LF, with none after the
            // last.
            const std::wstring headers = L"Content-Type: text/plain\r\nX-Method: " + take(method) +
                                         L"\r\nX-Context: " + std::to_wstring(context);
            ComPtr<ICoreWebView2WebResourceResponse> response;
            expect_ok(shell.environment->CreateWebResourceResponse(stream.get(), 200, L"OK",
                                                                   headers.c_str(), response.put()),
                      L"CreateWebResourceResponse");
            int status = 0;
            response->get_StatusCode(&status);
            if (status != 200) problem(L"response status read back");
            args->put_Response(response.get());
            ComPtr<ICoreWebView2WebResourceResponse> again;
            args->get_Response(again.put());
            // The args must hand back the very object that was put, not a copy, hence the
            // comparison of pointers.
            if (again.get() != response.get()) problem(L"get_Response");
            return S_OK;
          })
          .get(),
      &token);

  // The message handler is also the shell's command interface: a page message that is a JSON
  // string is compared with the commands below. Its reply is posted first, so in a command's
  // answer records[0] is the reply and records[1] is what the message caused.
  view->add_WebMessageReceived(
      make_callback<ICoreWebView2WebMessageReceivedEventHandler,
                    &IID_ICoreWebView2WebMessageReceivedEventHandler>(
          [](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
            LPWSTR source = nullptr;
            LPWSTR json = nullptr;
            LPWSTR text = nullptr;
            args->get_Source(&source);
            args->get_WebMessageAsJson(&json);
            // Called before the reply and judged after it. For JSON that isn't a string it must
            // return E_INVALIDARG and leave the pointer null.
            const HRESULT as_string = args->TryGetWebMessageAsString(&text);
            const std::wstring reply =
                L"{\"source\":\"" + take(source) + L"\",\"json\":" + take(json) + L"}";
            sender->PostWebMessageAsJson(reply.c_str());
            if (as_string == E_INVALIDARG) {
              if (text != nullptr) problem(L"TryGetWebMessageAsString gave text with E_INVALIDARG");
              report(L"not-a-string");
              return S_OK;
            }
            const std::wstring message = take(text);
            if (message == L"quit") {
              // Close comes before the quit message and stops the handlers still due for this
              // event, so "close" is the last record. The exit code carries any problem found
              // during the run.
              shell.controller->Close();
              quit(shell.exit_code);
            } else if (message == L"source") {
              LPWSTR uri = nullptr;
              sender->get_Source(&uri);
              report(L"source " + take(uri));
            } else if (message == L"download-control" && shell.download) {
              shell.download->Pause();
              shell.download->Resume();
              shell.download->Cancel();
            } else if (message == L"complete" && shell.deferral) {
              // The action decides first and the deferral completes afterwards, since Complete is
              // what makes the runtime read the decision. Both slots are emptied by the exchange
              // before the call, so a repeated "complete" can't run the old action again.
              if (shell.complete) std::exchange(shell.complete, nullptr)();
              std::exchange(shell.deferral, nullptr)->Complete();
            } else if (message == L"back") {
              expect_ok(sender->GoBack(), L"GoBack");
            } else if (message == L"zoom-2") {
              expect_ok(shell.controller->put_ZoomFactor(2.0), L"put_ZoomFactor");
            } else if (put_setting(message)) {
              report(L"set " + message);
            } else if (message == L"remove-extra") {
              // Takes effect for the event in progress: the test expects the removal to be the
              // last record, so the second handler must not run for this very message.
              sender->remove_WebMessageReceived(shell.extra_token);
            } else if (message.starts_with(L"navigate ")) {
              // The prefix ends in a space, so "navigate-and-close ..." doesn't match it, and the
              // nine characters it has are cut off to leave the address.
              sender->Navigate(message.substr(std::wstring_view(L"navigate ").size()).c_str());
            } else if (message.starts_with(L"navigate-and-close ")) {
              // The navigation's events are still to come when the web view closes.
              sender->Navigate(
                  message.substr(std::wstring_view(L"navigate-and-close ").size()).c_str());
              shell.controller->Close();
            } else {
              report(L"text " + message);
            }
            return S_OK;
          })
          .get(),
      &token);

  // A second handler, removed on request: the test sees whether it still runs.
  view->add_WebMessageReceived(make_callback<ICoreWebView2WebMessageReceivedEventHandler,
                                             &IID_ICoreWebView2WebMessageReceivedEventHandler>(
                                   [](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*) {
                                     // The text itself doesn't matter. Its presence or absence as
                                     // the last record tells whether this handler was still
                                     // registered.
                                     report(L"extra");
                                     return S_OK;
                                   })
                                   .get(),
                               &shell.extra_token);

  view->add_DownloadStarting(
      make_callback<ICoreWebView2DownloadStartingEventHandler,
                    &IID_ICoreWebView2DownloadStartingEventHandler>(
          [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
            ComPtr<ICoreWebView2DownloadOperation> operation;
            args->get_DownloadOperation(operation.put());
            LPWSTR mime = nullptr;
            LPWSTR proposed = nullptr;
            operation->get_MimeType(&mime);
            args->get_ResultFilePath(&proposed);
            // The proposed path is used for its file name. The folder in it is replaced unless the
            // download is refused.
            const std::filesystem::path path = take(proposed);
            // Programs are refused by their MIME type, not by their name. Cancel alone is set
            // here, so the answer shows handled=0 and the proposed path unchanged.
            if (take(mime) == L"application/x-msdownload") {
              args->put_Cancel(TRUE);
            } else {
              const std::wstring chosen =
                  L"C:\\Users\\Zo\u00eb\\My Downloads\\" + path.filename().wstring();
              args->put_ResultFilePath(chosen.c_str());
              args->put_Handled(TRUE);
            }
            EventRegistrationToken ignored{};
            // Registered for a cancelled download as well, so its end is reported too: the test
            // later sees "state 1" for the refused setup file.
            operation->add_StateChanged(make_callback<ICoreWebView2StateChangedEventHandler,
                                                      &IID_ICoreWebView2StateChangedEventHandler>(
                                            [](ICoreWebView2DownloadOperation* sender, IUnknown*) {
                                              COREWEBVIEW2_DOWNLOAD_STATE state{};
                                              COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason{};
                                              INT64 bytes = 0;
                                              LPWSTR result = nullptr;
                                              sender->get_State(&state);
                                              sender->get_InterruptReason(&reason);
                                              sender->get_BytesReceived(&bytes);
                                              sender->get_ResultFilePath(&result);
                                              // The order is state, interrupt reason, bytes
                                              // received and result path, so a finished download
                                              // of 1234 bytes starts with "state 2 0 1234".
                                              report(L"state " + std::to_wstring(state) + L" " +
                                                     std::to_wstring(reason) + L" " +
                                                     std::to_wstring(bytes) + L" " + take(result));
                                              return S_OK;
                                            })
                                            .get(),
                                        &ignored);
            shell.download = operation;
            return S_OK;
          })
          .get(),
      &token);

  view->add_NavigationCompleted(
      make_callback<ICoreWebView2NavigationCompletedEventHandler,
                    &IID_ICoreWebView2NavigationCompletedEventHandler>(
          [](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            BOOL success = FALSE;
            COREWEBVIEW2_WEB_ERROR_STATUS status{};
            UINT64 id = 0;
            args->get_IsSuccess(&success);
            args->get_WebErrorStatus(&status);
            args->get_NavigationId(&id);
            // "completed 1 0 3" means success, error status 0 and navigation id 3. The id matches
            // the one in the "nav" report of the same navigation, which is how the tests pair
            // them.
            report(L"completed " + std::to_wstring(success) + L" " + std::to_wstring(status) +
                   L" " + std::to_wstring(id));
            return S_OK;
          })
          .get(),
      &token);

  view->add_ProcessFailed(
      make_callback<ICoreWebView2ProcessFailedEventHandler,
                    &IID_ICoreWebView2ProcessFailedEventHandler>(
          [](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            args->get_ProcessFailedKind(&kind);
            // Called before the kind is looked at, since each kind has an answer to check: "ok"
            // while the web view lives on, "invalid-state" once the browser process is gone.
            const std::wstring reload = hresult_name(sender->Reload());
            const std::wstring text = L"failed " + std::to_wstring(kind) + L" reload " + reload;
            // When a render process exits or hangs, the web view remains usable, so the report can
            // go out at once and nothing has to be rebuilt.
            if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
              report(text);
              return S_OK;
            }
            // The web view is closed: no report reaches the test through it.
            LPWSTR source = nullptr;
            // Proves that the closed web view refuses a plain getter too. The text waits in
            // shell.later until set_up has a new web view to send it through.
            shell.later.push_back(text + L" source " + hresult_name(sender->get_Source(&source)));
            CoTaskMemFree(source);
            BOOL visible = FALSE;
            // The old controller has to be asked now: recreate_web_view leads to a new one taking
            // its place in shell.controller.
            shell.later.push_back(L"controller " +
                                  hresult_name(shell.controller->get_IsVisible(&visible)));
            recreate_web_view();
            return S_OK;
          })
          .get(),
      &token);

  view->add_SourceChanged(
      make_callback<ICoreWebView2SourceChangedEventHandler,
                    &IID_ICoreWebView2SourceChangedEventHandler>(
          [](ICoreWebView2* sender, ICoreWebView2SourceChangedEventArgs* args) {
            BOOL new_document = FALSE;
            args->get_IsNewDocument(&new_document);
            LPWSTR uri = nullptr;
            sender->get_Source(&uri);
            // A leading 1 means a new document, 0 a move within the same one, such as to another
            // fragment. The address is read from the sender, so the report also proves that Source
            // has changed by the time the event comes.
            report(L"source-changed " + std::to_wstring(new_document) + L" " + take(uri));
            return S_OK;
          })
          .get(),
      &token);

  view->add_FrameNavigationStarting(
      make_callback<ICoreWebView2NavigationStartingEventHandler,
                    &IID_ICoreWebView2NavigationStartingEventHandler>(
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            UINT64 id = 0;
            args->get_Uri(&uri);
            args->get_NavigationId(&id);
            // Just observes and leaves Cancel to the frame's own handler, which runs after this
            // one. The id comes from the same count as the page's navigations, so the first frame
            // navigation after set-up has id 2.
            report(L"any-frame-nav " + take(uri) + L" " + std::to_wstring(id));
            return S_OK;
          })
          .get(),
      &token);

  view->add_FrameCreated(make_callback<ICoreWebView2FrameCreatedEventHandler,
                                       &IID_ICoreWebView2FrameCreatedEventHandler>(
                             [](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) {
                               ComPtr<ICoreWebView2Frame> frame;
                               args->get_Frame(frame.put());
                               // The top of the recursion: frames of the page start here, and
                               // deeper ones are found by watch_frame itself.
                               watch_frame(frame.get(), L"page");
                               return S_OK;
                             })
                             .get(),
                         &token);

  view->add_DocumentTitleChanged(
      make_callback<ICoreWebView2DocumentTitleChangedEventHandler,
                    &IID_ICoreWebView2DocumentTitleChangedEventHandler>([](ICoreWebView2*,
                                                                           IUnknown*) {
        // Does nothing with the title. The registration alone is tested, through the record
        // "handler DocumentTitleChanged add".
        return S_OK;
      }).get(),
      &token);
}

// The check shell's window class brush and its web view's background.
constexpr COREWEBVIEW2_COLOR shell_background{255, 0x12, 0x34, 0x56};

// What the shell does once it has its controller.
void set_up() {
  // Runs for the first controller and again for each one made after a browser exit, so nothing
  // here may assume a first run. The order is fixed: the web view first so that reports work, then
  // the checks and settings, then the handlers and filters, and the navigation last.
  auto& controller = shell.controller;
  ComPtr<ICoreWebView2> core;
  expect_ok(controller->get_CoreWebView2(core.put()), L"get_CoreWebView2");
  // From this assignment on, report() has somewhere to send its text. If the interface is missing
  // there is no such way, hence stderr and the exit code.
  shell.view = core.as<ICoreWebView2_4>(IID_ICoreWebView2_4);
  if (!shell.view) {
    std::fwprintf(stderr, L"shell: no ICoreWebView2_4\n");
    quit(exit_problem);
    return;
  }
  // Lets the test compare the shell's real window with the parent window in the double's
  // "controller" record.
  report(L"window " + to_wide(hex_of(reinterpret_cast<std::uintptr_t>(shell.window))));

  // The colour under the content: white at first; a half-transparent one is refused.
  const auto second = controller.as<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2);
  if (!second) {
    problem(L"no ICoreWebView2Controller2");
  } else {
    COREWEBVIEW2_COLOR colour{};
    expect_ok(second->get_DefaultBackgroundColor(&colour), L"get_DefaultBackgroundColor");
    if (colour.A != 255 || colour.R != 255 || colour.G != 255 || colour.B != 255) {
      problem(L"the default background is not opaque white");
    }
    // An alpha of 128 is neither opaque nor fully transparent and must be refused. The test also
    // counts the "background" records and expects one, so a refused colour must not be recorded.
    if (second->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{128, 1, 2, 3}) != E_INVALIDARG) {
      problem(L"a half-transparent background was taken");
    }
    expect_ok(second->put_DefaultBackgroundColor(shell_background), L"put_DefaultBackgroundColor");
    // Read back after both puts, so this also catches a refused colour that was stored anyway.
    expect_ok(second->get_DefaultBackgroundColor(&colour), L"get_DefaultBackgroundColor");
    if (colour.A != 255 || colour.R != 0x12 || colour.G != 0x34 || colour.B != 0x56) {
      problem(L"the background set is not the one given back");
    }
  }

  // One object: every interface of the chain and IUnknown give the same pointer.
  const auto identity = core.as<IUnknown>(IID_IUnknown);
  for (const IID* iid : {&IID_ICoreWebView2, &IID_ICoreWebView2_2, &IID_ICoreWebView2_3}) {
    // The pointer for each interface is compared with the one for IUnknown. COM promises a stable
    // pointer for IUnknown alone; equal pointers for the others hold because these interfaces form
    // a single chain of inheritance.
    if (core.as<IUnknown>(*iid).get() != identity.get()) problem(L"QueryInterface identity");
  }
  // Pins down where the double stops: an interface it doesn't offer must be refused by
  // QueryInterface, and a method it doesn't implement must say so, not pretend to succeed.
  if (core.as<IUnknown>(IID_ICoreWebView2_12)) problem(L"ICoreWebView2_12 should be missing");
  if (shell.view->Stop() != E_NOTIMPL) problem(L"Stop should be E_NOTIMPL");

  expect_ok(controller->put_Bounds(RECT{0, 0, 640, 480}), L"put_Bounds");
  // Starts zeroed, so a get_Bounds that writes nothing fails the check below.
  RECT bounds{};
  controller->get_Bounds(&bounds);
  if (bounds.right != 640 || bounds.bottom != 480) problem(L"get_Bounds");
  expect_ok(controller->put_IsVisible(TRUE), L"put_IsVisible");
  expect_ok(controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC), L"MoveFocus");
  expect_ok(controller->NotifyParentWindowPositionChanged(), L"NotifyParentWindowPositionChanged");
  HWND parent = nullptr;
  controller->get_ParentWindow(&parent);
  if (parent != shell.window) problem(L"get_ParentWindow");

  ComPtr<ICoreWebView2Settings> settings;
  expect_ok(shell.view->get_Settings(settings.put()), L"get_Settings");
  // These three are switched off so that the settings test can tell a value the shell put from a
  // default. Two consequences reach other tests: the menu test must send "menus-on" first, and F12
  // goes to the page.
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_AreDefaultContextMenusEnabled(FALSE);
  // Starts as the opposite of the expected answer, so a getter that leaves it untouched is caught.
  // The same holds for the second read: value is FALSE by then, and TRUE is expected.
  BOOL value = TRUE;
  settings->get_IsStatusBarEnabled(&value);
  if (value) problem(L"IsStatusBarEnabled read back");
  settings->get_IsScriptEnabled(&value);
  if (!value) problem(L"IsScriptEnabled should default to on");
  if (auto settings4 = settings.as<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
    settings4->put_IsPasswordAutosaveEnabled(FALSE);
    settings4->put_IsGeneralAutofillEnabled(FALSE);
    // The accented letter checks the conversion to UTF-8 in the record, where it appears as
    // "t%C3%A9st".
    settings4->put_UserAgent(L"Qel Shell/1.0 (t\u00e9st)");
    LPWSTR agent = nullptr;
    settings4->get_UserAgent(&agent);
    if (take(agent) != L"Qel Shell/1.0 (t\u00e9st)") problem(L"UserAgent read back");
  } else {
    problem(L"no ICoreWebView2Settings4");
  }
  if (settings.as<IUnknown>(IID_ICoreWebView2Settings7)) problem(L"Settings7 should be missing");

  // Both calls come before the navigation below, and in this order, because the page handlers
  // refine what the general ones decide.
  register_handlers();
  register_page_handlers();
  // Filters decide which requests raise WebResourceRequested. This one takes any kind of request
  // of the app, the next one images alone, so the test gets "unfiltered" for img.local with
  // context 1 and a response with context 3.
  expect_ok(shell.view->AddWebResourceRequestedFilter(L"https://app.local/*",
                                                      COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
            L"AddWebResourceRequestedFilter");
  expect_ok(shell.view->AddWebResourceRequestedFilter(L"https://img.local/*",
                                                      COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE),
            L"AddWebResourceRequestedFilter");
  // Set around the call alone. A completion run inside it is reported by check_context.
  shell.in_call = true;
  expect_ok(
      shell.view->AddScriptToExecuteOnDocumentCreated(
          L"window.qel = {ready: true};",
          make_callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                        &IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
              [](HRESULT hr, LPCWSTR id) {
                check_context(L"AddScriptToExecuteOnDocumentCreated");
                if (FAILED(hr)) problem(L"script completion");
                report(L"script-id " + std::wstring(id != nullptr ? id : L"(null)"));
                // Without a test to drive it, the shell is done here.
                if (!shell.channel) {
                  // Ends the run without a channel. Since it happens in the script's completion,
                  // an exit code of 0 also proves that the completion came and that set_up found
                  // no problem.
                  shell.controller->Close();
                  quit(shell.exit_code);
                }
                return S_OK;
              })
              .get()),
      L"AddScriptToExecuteOnDocumentCreated");
  // Must be cleared before control returns to the message loop, or each later event that checks
  // its context would be reported as synchronous.
  shell.in_call = false;
  // Gives the back/forward list its first entry, about:blank. The navigation after it adds the
  // second, which is why the tests see "history 1 0" already at the start.
  shell.view->NavigateToString(L"<p>Zo\u00eb's page</p>");
  shell.view->Navigate(L"https://app.local/index.html");
  // Posted while the navigation above has been asked for but its events haven't been raised, as
  // those come from the loop.
  report(L"ready");
  // Empty on the first run. After a browser exit it holds what the old web view answered, and the
  // exchange empties it so that another exit doesn't report the same lines again.
  for (const auto& text : std::exchange(shell.later, {})) report(text);
}

// Adds nothing to the default handling. Closing the window would not end the shell, since nothing
// here answers WM_DESTROY with a quit message; it ends through quit().
LRESULT CALLBACK shell_window_procedure(HWND window, UINT message, WPARAM wparam,
                                        LPARAM lparam) noexcept {
  return DefWindowProcW(window, message, wparam, lparam);
}

int pump_messages() {
  MSG message{};
  // GetMessageW returns 0 for WM_QUIT and -1 for an error, and the comparison ends the loop on
  // both. The exit code given to PostQuitMessage is in the last message's wParam.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

// Pumps messages for a while, so a completion that should never come has its chance.
void pump_for(DWORD milliseconds) {
  const ULONGLONG end = GetTickCount64() + milliseconds;
  while (GetTickCount64() < end) {
    // Wakes for input or after 50 ms, whichever comes first, so the loop neither spins nor misses
    // its end by much when no message arrives.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
}

// The shell's whole life: window, loader, environment, then the message loop in which everything
// else happens. The controller is requested in the environment's completion and set_up runs in the
// controller's, so each step depends on the loop being reached. The return value becomes the
// process's exit code.
int run_shell() {
  // Web view objects belong to a single-threaded apartment, whose callbacks arrive through this
  // thread's message loop.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  shell.ui_thread = GetCurrentThreadId();
  // Asked with no buffer, the function returns the size it would need, and 0 when the variable is
  // not set. The value itself is of no interest to the shell.
  shell.channel = GetEnvironmentVariableW(L"QEL_WEBVIEW2_DOUBLE", nullptr, 0) > 0;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = shell_window_procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"QelCheckShell";
  // The same colour as the web view's background. The double records the parent's brush as
  // "parent-brush 123456", and the controller-failure test expects that record even though no
  // controller is made.
  window_class.hbrBackground =
      CreateSolidBrush(RGB(shell_background.R, shell_background.G, shell_background.B));
  RegisterClassExW(&window_class);
  shell.window =
      CreateWindowExW(0, window_class.lpszClassName, L"check shell", WS_OVERLAPPEDWINDOW,
                      CW_USEDEFAULT, CW_USEDEFAULT, 640, 480, nullptr, nullptr, instance, nullptr);
  if (shell.window == nullptr) return exit_problem;
  ShowWindow(shell.window, SW_SHOW);

  // Loaded by its full path beside this program, so the double is used and no other loader on the
  // search path.
  const HMODULE loader = LoadLibraryW((own_dir() / L"WebView2Loader.dll").c_str());
  if (loader == nullptr) return exit_problem;
  // Goes through a plain function pointer type first, which keeps compilers from warning about a
  // cast between unrelated function types.
  const auto create = reinterpret_cast<decltype(&CreateCoreWebView2EnvironmentWithOptions)>(
      reinterpret_cast<void (*)()>(
          GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (create == nullptr) return exit_problem;

  const auto environment_created =
      make_callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                    &IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          [](HRESULT hr, ICoreWebView2Environment* environment) {
            // Set before the checks, so a handler that runs when it shouldn't is noticed even if
            // it was given an error.
            shell.environment_completed = true;
            check_context(L"environment completion");
            if (FAILED(hr)) {
              // Accepts just the expected shape of failure, E_FAIL with no environment. Any other
              // combination ends with the general problem code, so a test waiting for 22 fails.
              quit(hr == E_FAIL && environment == nullptr ? exit_environment_failed_later
                                                          : exit_problem);
              return S_OK;
            }
            // Stored before the controller is requested, because the handlers that set_up
            // registers use shell.environment.
            shell.environment = ComPtr<ICoreWebView2Environment>(environment);
            // The outer call had cleared the flag before the loop ran this completion, so it can
            // be used again here for the nested one.
            shell.in_call = true;
            const HRESULT created = environment->CreateCoreWebView2Controller(
                shell.window,
                make_callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                              &IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                    [](HRESULT made, ICoreWebView2Controller* controller) {
                      check_context(L"controller completion");
                      if (FAILED(made)) {
                        // As with the environment, one precise failure has its own exit code and
                        // the rest share the general one.
                        quit(made == E_FAIL && controller == nullptr ? exit_controller_failed
                                                                     : exit_problem);
                        return S_OK;
                      }
                      shell.controller = ComPtr<ICoreWebView2Controller>(controller);
                      set_up();
                      return S_OK;
                    })
                    .get());
            shell.in_call = false;
            // If the call itself is refused, no completion will follow to end the loop, so the
            // quit has to come from here.
            if (FAILED(created)) quit(exit_problem);
            return S_OK;
          });

  // Covers the create call alone, so that an environment completion from inside it is caught by
  // check_context.
  shell.in_call = true;
  const HRESULT hr =
      create(nullptr, user_data_folder().c_str(), nullptr, environment_created.get());
  shell.in_call = false;
  if (FAILED(hr)) {
    // The loader's answer without a runtime: the handler must never run.
    pump_for(500);
    // Two things must hold for the distinct code: the right error, and no sign of the handler
    // after half a second of pumping messages.
    const bool expected =
        hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) && !shell.environment_completed;
    return expected ? exit_environment_failed_at_once : exit_problem;
  }
  const int code = pump_messages();
  // Release everything while the double is still loaded.
  shell = Shell{};
  // Has to follow the reset of the shell, since COM objects must not be released after the
  // apartment is closed.
  CoUninitialize();
  return code;
}

// ---------------------------------------------------------------------------------------------
// The tests.

// The shell, started with the channel's name and a failure mode in its environment.
class ShellProcess {
 public:
  // The child inherits this process's environment, so the two variables are set just before
  // CreateProcessW and removed right after it. They don't leak into the next shell, nor into the
  // test program. An empty string removes the variable instead of setting it to nothing, which is
  // how a shell without a channel or failure is started.
  ShellProcess(const std::wstring& channel, const std::wstring& fail) {
    SetEnvironmentVariableW(L"QEL_WEBVIEW2_DOUBLE", channel.empty() ? nullptr : channel.c_str());
    SetEnvironmentVariableW(L"QEL_WEBVIEW2_DOUBLE_FAIL", fail.empty() ? nullptr : fail.c_str());
    std::wstring program(32768, L'\0');
    program.resize(GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size())));
    // The path is quoted because it may contain spaces. CreateProcessW may write to the command
    // line, so it gets the string's own buffer and not a constant.
    std::wstring command_line = L"\"" + program + L"\" --shell";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                              nullptr, nullptr, &startup, &process_) != FALSE;
    SetEnvironmentVariableW(L"QEL_WEBVIEW2_DOUBLE", nullptr);
    SetEnvironmentVariableW(L"QEL_WEBVIEW2_DOUBLE_FAIL", nullptr);
    // The thread handle isn't needed. The process handle stays open until the destructor, as the
    // exit code is read through it.
    if (started_) CloseHandle(process_.hThread);
  }
  // The object owns a process handle, and a copy would close it twice.
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;
  // Ends a shell that is still running, so a test that fails half way leaves no process behind to
  // hold its window. The code 99 is none of the shell's own, which keeps a killed shell from
  // looking like a finished one.
  ~ShellProcess() {
    if (!started_) return;
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.hProcess, 99);
    }
    CloseHandle(process_.hProcess);
  }

  bool started() const { return started_; }

  // The exit code, or -1 if the shell is still running after timeout.
  long exit_code(std::chrono::milliseconds timeout) {
    // The process handle is signalled once the process ends, so the exit code read afterwards is
    // final.
    if (WaitForSingleObject(process_.hProcess, static_cast<DWORD>(timeout.count())) !=
        WAIT_OBJECT_0) {
      return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return static_cast<long>(code);
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION process_{};
};

// A record of the shell's report: "post-string <text>".
std::string reported(std::string_view text) {
  // The whole text is encoded into one field, spaces included: "history 1 0" becomes "post-string
  // history%201%200". Because the encoding goes character by character, a prefix of the text gives
  // a prefix of the record, and that is used with starts_with in several places.
  return "post-string " + percent_encode(text);
}

// Finds the shell's own complaints among the records and decodes them so that a failure message is
// readable.
std::vector<std::string> problems(const std::vector<std::string>& records) {
  std::vector<std::string> found;
  for (const auto& line : records) {
    if (line.starts_with(reported("problem"))) found.push_back(percent_decode(line));
  }
  return found;
}

// A Wine prefix may still be starting its services on the first run.
constexpr auto start_timeout = 60s;

// GoogleTest builds a new fixture for each test, so each has a channel object of its own. The
// ShellProcess is a local of the test body and is therefore destroyed, and its process ended,
// before the channel goes.
class WebView2Double : public testing::Test {
 protected:
  // The answer of a command, failing the test when there is none.
  Answer run(std::string_view line) {
    // The helper behind nearly every step: it sends one command and returns the answer line with
    // the records made meanwhile. On a failed command it records the failure and returns an empty
    // answer, so the test goes on to its own expectations.
    auto answer = channel.command(line);
    if (!answer) {
      ADD_FAILURE() << answer.error();
      return {};
    }
    const auto found = problems(answer->records);
    // The streamed message is evaluated only if the expectation fails, so front() isn't called on
    // an empty list.
    EXPECT_TRUE(found.empty()) << found.front();
    return *answer;
  }

  // Waits until the shell has set itself up and its own navigation has gone on, and takes the
  // set-up's records.
  void wait_set_up(ShellProcess& shell_process) {
    // ASSERT macros leave just the function they stand in, so callers wrap this in
    // ASSERT_NO_FATAL_FAILURE to stop as well. Afterwards the shell's navigation has used id 1 and
    // the list holds about:blank and index.html, which is why the tests' own navigations start at
    // id 2.
    ASSERT_TRUE(shell_process.started());
    const auto connected = channel.wait_connected(start_timeout);
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_TRUE(channel.wait_for_record("navigation-started https://app.local/index.html 0",
                                        start_timeout));
    // The shell's own navigation completes later, from the loop.
    ASSERT_TRUE(channel.wait_for_record(reported("completed 1 0 1"), start_timeout));
    // Takes the collected records, so a test's first command starts from an empty list. A record
    // that was waited for has already been taken out on its own, which the exact lists in the
    // tests depend on.
    const auto setup = channel.records();
    EXPECT_TRUE(problems(setup).empty()) << problems(setup).front();
  }

  WebViewDouble channel;
};

// One long conversation with a single shell. The steps build on each other: navigation ids keep
// counting, the page's address carries over, and the second message handler is there until
// "remove-extra". Moving or adding a step therefore changes the numbers and counts expected
// further down.
TEST_F(WebView2Double, DrivesTheShellThroughEveryCommand) {
  ShellProcess shell_process(channel.name(), L"");
  ASSERT_TRUE(shell_process.started());
  const auto connected = channel.wait_connected(start_timeout);
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_TRUE(channel.wait_for_record(reported("ready"), start_timeout));
  // The script's id comes later, from the message loop, and so does the NavigationStarting (id
  // 1) of the shell's own navigation, which goes on.
  EXPECT_TRUE(channel.wait_for_record(reported("script-id 1"), 10s));
  EXPECT_TRUE(
      channel.wait_for_record("navigation-started https://app.local/index.html 0", start_timeout));
  EXPECT_TRUE(channel.wait_for_record(reported("completed 1 0 1"), start_timeout));
  const auto setup = channel.records();
  // Guards the indexing of the first two records below.
  ASSERT_GE(setup.size(), 3u);
  EXPECT_TRUE(problems(setup).empty()) << problems(setup).front();

  // The environment and the controller come first, in that order, for the shell's window.
  EXPECT_EQ(setup[0], "environment " + percent_encode(to_utf8(user_data_folder().wstring())));
  ASSERT_TRUE(setup[1].starts_with("controller "));
  const auto window = std::ranges::find_if(
      setup, [](const std::string& l) { return l.starts_with(reported("window ")); });
  ASSERT_NE(window, setup.end());
  // The handle is inside an encoded report, so it takes two splits: the first yields the decoded
  // text "window <hex>", the second its second word. The "controller" record has it as a plain
  // field.
  EXPECT_EQ(split_fields(setup[1])[1], split_fields(split_fields(*window)[1])[1]);

  // Looks for a whole record, not a prefix, so the values in the list below are checked along with
  // the names.
  const auto has = [&](std::string_view line) {
    return std::ranges::find(setup, line) != setup.end();
  };
  for (const char* line : {"parent-brush 123456",
                           "background ff123456",
                           "bounds 0 0 640 480",
                           "visible 1",
                           "focus 0",
                           "parent-moved",
                           "setting IsStatusBarEnabled 0",
                           "setting AreDevToolsEnabled 0",
                           "setting AreDefaultContextMenusEnabled 0",
                           "setting IsPasswordAutosaveEnabled 0",
                           "setting IsGeneralAutofillEnabled 0",
                           "setting UserAgent Qel%20Shell/1.0%20(t%C3%A9st)",
                           "handler NavigationStarting add",
                           "handler NewWindowRequested add",
                           "handler WebResourceRequested add",
                           "handler WebMessageReceived add",
                           "handler DownloadStarting add",
                           "handler NavigationCompleted add",
                           "handler ProcessFailed add",
                           "handler DocumentTitleChanged add",
                           "filter https://app.local/* 0",
                           "filter https://img.local/* 3",
                           "script window.qel%20=%20{ready:%20true};",
                           "navigate-to-string <p>Zo%C3%AB's%20page</p>"}) {
    EXPECT_TRUE(has(line)) << "missing record: " << line;
  }
  EXPECT_EQ(std::ranges::count_if(
                setup, [](const std::string& l) { return l.starts_with("background "); }),
            1)
      << "a refused background was recorded";
  // The shell navigates on its own, after the rest of its set-up; its NavigationStarting
  // handler ran after the call.
  const auto navigate = std::ranges::find(setup, "navigate https://app.local/index.html");
  ASSERT_NE(navigate, setup.end());
  // The list is exact. The "navigation-started", "completed", "ready" and "script-id" records are
  // absent because the waits above took them, and what remains shows that NavigationStarting came
  // after the Navigate call had been recorded.
  EXPECT_EQ(std::vector(navigate + 1, setup.end()),
            (std::vector{reported("nav https://app.local/index.html 0 0 1"),
                         reported("source-changed 1 https://app.local/index.html"),
                         reported("history 1 0")}));

  // Navigation: a foreign page is cancelled and leaves the source alone; an own page goes on.
  auto answer = run("navigation-starting https://evil.example/ 0 1");
  // The two numbers of the command are the redirect and user flags. The cancelled navigation still
  // uses up id 2, so the next one is 3.
  EXPECT_EQ(answer.line, "done cancel=1");
  EXPECT_EQ(answer.records, std::vector{reported("nav https://evil.example/ 0 1 2")});
  answer = run("message https://app.local/ \"source\"");
  ASSERT_EQ(answer.records.size(), 3u);  // the reply, the report, the second handler's report
  EXPECT_EQ(answer.records[1], reported("source https://app.local/index.html"));
  // The address is percent-encoded in the command and appears decoded in the handlers, as "next
  // page". It also comes with the redirect flag set, so both values of that flag are covered.
  answer = run("navigation-starting https://app.local/next%20page 1 0");
  EXPECT_EQ(answer.line, "done cancel=0");
  EXPECT_EQ(answer.records, (std::vector{reported("nav https://app.local/next page 1 0 3"),
                                         reported("source-changed 1 https://app.local/next page"),
                                         reported("history 1 0")}));
  answer = run("message https://app.local/ \"source\"");
  ASSERT_EQ(answer.records.size(), 3u);
  EXPECT_EQ(answer.records[1], reported("source https://app.local/next page"));
  answer = run("navigation-completed 1");
  EXPECT_EQ(answer.records, std::vector{reported("completed 1 0 3")});
  // Without a given error, a failed completion carries CONNECTION_ABORTED. The id stays 3, that of
  // the latest navigation.
  answer = run("navigation-completed 0");
  EXPECT_EQ(answer.records,
            std::vector{reported("completed 0 " +
                                 std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED) +
                                 " 3")});

  // A render process that exited: the kind reaches the handler, whose Reload is recorded.
  answer = run("process-failed " +
               std::to_string(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED));
  // "reload" comes before the report because the handler calls Reload first and reports its result
  // afterwards.
  EXPECT_EQ(answer.records,
            (std::vector<std::string>{
                "reload",
                reported("failed " +
                         std::to_string(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) +
                         " reload ok")}));
  // The reload is a navigation like any other, raised later from the loop.
  ASSERT_TRUE(channel.wait_for_record("reloaded https://app.local/next%20page 0", 10s));
  EXPECT_TRUE(channel.wait_for_record(reported("completed 1 0 4"), 10s));
  // There is no "history" report here: a reload gets a navigation id of its own but adds no entry
  // to the list.
  EXPECT_EQ(channel.records(),
            (std::vector{reported("nav https://app.local/next page 0 0 4"),
                         reported("source-changed 1 https://app.local/next page")}));

  // New windows.
  EXPECT_EQ(run("new-window https://app.local/popup 1").line, "done handled=1 window=1");
  EXPECT_EQ(run("new-window https://app.local/popup 0").line, "done handled=1 window=0");
  EXPECT_EQ(run("new-window https://example.com/ 1").line, "done handled=1 window=0");

  // Web resources: filters by URI and context, the response read back in full.
  answer = run("resource https://app.local/data.bin GET 3");
  EXPECT_EQ(answer["status"], "200");
  EXPECT_EQ(answer["reason"], "OK");
  EXPECT_EQ(answer["headers"], "Content-Type: text/plain\r\nX-Method: GET\r\nX-Context: 3");
  EXPECT_EQ(answer["body"], "68656c6c6f00ff2077");
  EXPECT_EQ(run("resource https://app.local/missing GET 1").line, "done none");
  // The filter's text occurs in this address, but not at its start, so a filter that matched
  // anywhere would be caught here.
  EXPECT_EQ(run("resource https://other.example/app.local/x GET 0").line, "done unfiltered");
  EXPECT_EQ(run("resource https://img.local/a.png GET 1").line, "done unfiltered");
  answer = run("resource https://img.local/a.png POST 3");
  EXPECT_EQ(answer["headers"], "Content-Type: text/plain\r\nX-Method: POST\r\nX-Context: 3");

  // Web messages: JSON strings decoded (escapes, \u, surrogate pairs), other JSON refused.
  const std::string json = R"("h\u00e9llo \ud83d\ude00 \"q\"\n\\")";
  answer = run("message https://app.local/page " + percent_encode(json));
  EXPECT_EQ(answer.line, "done");
  // The reply carries the JSON exactly as it was sent, escapes untouched, while the text report
  // shows it decoded. Comparing both proves that decoding doesn't alter the original.
  EXPECT_EQ(answer.records,
            (std::vector<std::string>{
                "post-json " +
                    percent_encode(R"({"source":"https://app.local/page","json":)" + json + "}"),
                reported("text h\xC3\xA9llo \xF0\x9F\x98\x80 \"q\"\n\\"), reported("extra")}));
  answer = run("message https://app.local/ " + percent_encode(R"({"a": "b"})"));
  ASSERT_EQ(answer.records.size(), 3u);
  EXPECT_EQ(answer.records[1], reported("not-a-string"));
  // Two strings side by side start and end with a quote but aren't one JSON string, so a decoder
  // that just strips the outer quotes fails here.
  answer = run("message https://app.local/ " + percent_encode(R"("a" "b")"));
  ASSERT_EQ(answer.records.size(), 3u);
  EXPECT_EQ(answer.records[1], reported("not-a-string"));
  answer = run("message https://app.local/ \"remove-extra\"");
  EXPECT_EQ(answer.records.back(), "handler WebMessageReceived remove");
  answer = run("message https://app.local/ \"again\"");
  EXPECT_EQ(answer.records.back(), reported("text again"));  // and no "extra" after it

  // Downloads: the shell's path and Handled come back; the operation reports its end, and a
  // completed download's bytes are in the file at its result path.
  const std::filesystem::path shell_folder = L"C:\\Users\\Zo\u00eb\\My Downloads";
  // Needed because the double really writes the file of a completed download, and the folder the
  // shell chooses doesn't exist under Wine by itself.
  std::filesystem::create_directories(shell_folder);
  answer = run("download https://app.local/file.bin C:\\dl\\file.bin application/octet-stream");
  EXPECT_EQ(answer["cancel"], "0");
  EXPECT_EQ(answer["handled"], "1");
  EXPECT_EQ(answer["path"], "C:\\Users\\Zo\xC3\xAB\\My Downloads\\file.bin");
  EXPECT_EQ(answer.records, std::vector<std::string>{"handler StateChanged add"});
  answer = run("download-state completed 1234");
  EXPECT_EQ(answer.records,
            std::vector{reported("state 2 0 1234 C:\\Users\\Zo\xC3\xAB\\My Downloads\\file.bin")});
  EXPECT_EQ(std::filesystem::file_size(shell_folder / "file.bin"), 1234U);
  answer = run("message https://app.local/ \"download-control\"");
  // The reply and the three calls. The second message handler is gone by now, so it adds no fifth
  // record.
  EXPECT_EQ(answer.records.size(), 4u);
  EXPECT_EQ(std::vector(answer.records.begin() + 1, answer.records.end()),
            (std::vector<std::string>{"download-pause", "download-resume", "download-cancel"}));
  answer =
      run("download https://app.local/setup.exe C:\\dl\\setup%20(1).exe application/x-msdownload");
  EXPECT_EQ(answer.line, "done cancel=1 handled=0 path=C:\\dl\\setup%20(1).exe");
  // Sent without further arguments, so the reason is NETWORK_FAILED and the byte count 0.
  answer = run("download-state interrupted");
  EXPECT_EQ(answer.records,
            std::vector{reported(
                "state 1 " + std::to_string(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED) +
                " 0 C:\\dl\\setup (1).exe")});

  // The proposal is numbered while its name is taken in its folder; completing writes over
  // what is at the result path.
  const std::filesystem::path taken = shell_folder / "taken";
  // With "file.bin" and "file (1).bin" present, the proposal becomes "file (2).bin". The shell
  // then moves that name to its own folder, so the number stems from one folder and the final path
  // lies in another.
  std::filesystem::create_directories(taken);
  { std::ofstream(taken / "file.bin") << "there before"; }
  { std::ofstream(taken / "file (1).bin") << "there before"; }
  answer =
      run("download https://app.local/file.bin " +
          percent_encode(to_utf8((taken / "file.bin").wstring())) + " application/octet-stream");
  EXPECT_EQ(answer["path"], to_utf8((shell_folder / "file (2).bin").wstring()));
  answer = run("download-state completed 3");
  EXPECT_EQ(
      answer.records,
      std::vector{reported("state 2 0 3 " + to_utf8((shell_folder / "file (2).bin").wstring()))});
  // A "file.bin" of 1234 bytes is in the shell's folder already, but numbering looks at the
  // proposed folder, so the name stays as it is.
  answer = run("download https://app.local/file.bin C:\\dl\\file.bin application/octet-stream");
  EXPECT_EQ(answer["path"], to_utf8((shell_folder / "file.bin").wstring()))
      << "nothing in C:\\dl to number";
  answer = run("download-state completed 2");
  {
    std::ifstream written(shell_folder / "file.bin", std::ios::binary);
    // Two bytes are left of the earlier 1234, so completing replaced the file and didn't write
    // into the old one.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "xx");
  }

  // An interruption the runtime recovers from is followed by progress and the end; a result
  // path that cannot be written ends interrupted with FILE_FAILED.
  answer = run("download https://app.local/file.bin C:\\dl\\again.bin application/octet-stream");
  const std::string again = to_utf8((shell_folder / "again.bin").wstring());
  answer = run("download-state interrupted 0 " +
               std::to_string(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_TOO_SHORT));
  EXPECT_EQ(answer.records,
            std::vector{reported(
                "state 1 " + std::to_string(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_TOO_SHORT) +
                " 0 " + again)});
  answer = run("download-state in-progress");
  EXPECT_EQ(answer.records, std::vector{reported("state 0 0 0 " + again)});
  answer = run("download-state completed 4");
  EXPECT_EQ(answer.records, std::vector{reported("state 2 0 4 " + again)});
  // Removing the folder makes the next result path impossible to write, which is what the
  // following download needs.
  std::filesystem::remove_all(shell_folder);
  answer = run("download https://app.local/file.bin C:\\dl\\lost.bin application/octet-stream");
  answer = run("download-state completed 4");
  // The command asked for a completed download, but the operation ends interrupted with
  // FILE_FAILED, and the four bytes still count as received.
  EXPECT_EQ(answer.records,
            std::vector{reported(
                "state 1 " + std::to_string(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_FAILED) +
                " 4 " + to_utf8((shell_folder / "lost.bin").wstring()))});
  // A state the command doesn't know is refused as a wrong argument, not passed on to the handler.
  EXPECT_EQ(run("download-state paused").line, "done error=arguments");

  // Synchronisation, unknown commands, wrong arguments.
  answer = run("ping");
  EXPECT_EQ(answer.line, "done");
  // Also shows that nothing of the steps above is still outstanding.
  EXPECT_TRUE(answer.records.empty());
  EXPECT_EQ(run("frobnicate 1 2").line, "done error=unknown");
  EXPECT_EQ(run("new-window https://app.local/").line, "done error=arguments");

  // The shell closes its controller and ends.
  answer = run("message https://app.local/ \"quit\"");
  EXPECT_EQ(answer.records.back(), "close");
  // Zero means that problem() was not called in the whole run.
  EXPECT_EQ(shell_process.exit_code(30s), 0);
  EXPECT_TRUE(channel.wait_ended(10s));
}

// Navigate starts a navigation like any other: NavigationStarting comes from the loop, after the
// call, and the host may cancel it; within the same document (another fragment) it raises none.
// NavigationCompleted follows later, from the loop, a cancelled navigation's included.
TEST_F(WebView2Double, NavigateRaisesNavigationStartingLikeAnyNavigation) {
  ShellProcess shell_process(channel.name(), L"");
  ASSERT_NO_FATAL_FAILURE(wait_set_up(shell_process));

  const std::string cancelled = std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
  // The order of the cases matters. The refused navigation takes id 2, the move to a fragment
  // takes none, and so the last one has id 3.
  const struct {
    const char* uri;
    const char* record;                // the double's, once the loop has run the navigation
    std::vector<std::string> reports;  // the shell's handlers'
    const char* source;                // Source afterwards
    std::string completed;             // the shell's NavigationCompleted report, if one comes
  } cases[] = {
      {"https://evil.example/",
       "navigation-started https://evil.example/ 1",
       {reported("nav https://evil.example/ 0 0 2")},
       "https://app.local/index.html",
       reported("completed 0 " + cancelled + " 2")},
      {"https://app.local/index.html#part",
       "navigation-same-document https://app.local/index.html#part",
       {reported("source-changed 0 https://app.local/index.html#part"), reported("history 1 0")},
       "https://app.local/index.html#part",
       ""},
      {"https://app.local/other",
       "navigation-started https://app.local/other 0",
       {reported("nav https://app.local/other 0 0 3"),
        reported("source-changed 1 https://app.local/other"), reported("history 1 0")},
       "https://app.local/other",
       reported("completed 1 0 3")},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.uri);
    // The message must be a JSON string for the shell to read it as a command, so the quotes are
    // part of the text, and the whole is then encoded for the channel.
    auto answer = run("message https://app.local/ " +
                      percent_encode(std::string("\"navigate ") + each.uri + "\""));
    // The reply, the call, the second handler's report: nothing raised inside the call.
    ASSERT_EQ(answer.records.size(), 3u);
    EXPECT_EQ(answer.records[1], "navigate " + std::string(each.uri));
    ASSERT_TRUE(channel.wait_for_record(each.record, 10s));
    if (!each.completed.empty()) {
      EXPECT_TRUE(channel.wait_for_record(each.completed, 10s));
    }
    // The double's record and the completion were taken by the waits, which leaves just the
    // handlers' reports, and they must match exactly.
    EXPECT_EQ(channel.records(), each.reports);
    answer = run("message https://app.local/ \"source\"");
    ASSERT_EQ(answer.records.size(), 3u);
    EXPECT_EQ(answer.records[1], reported("source " + std::string(each.source)));
  }
}

// Once the controller is closed no handler of the web view runs: not the rest of the handlers
// of the event that the shell closed it in, nor those of a navigation already under way.
TEST_F(WebView2Double, AfterCloseNoHandlerRuns) {
  ShellProcess shell_process(channel.name(), L"");
  ASSERT_NO_FATAL_FAILURE(wait_set_up(shell_process));

  // The shell's message handler starts the navigation and closes the controller at once, so the
  // navigation is still waiting in the loop when the web view goes.
  auto answer = run("message https://app.local/ " +
                    percent_encode(std::string("\"navigate-and-close https://app.local/late\"")));
  // The reply, the call and the close, but not the second handler, which the close let go of.
  ASSERT_EQ(answer.records.size(), 3u);
  EXPECT_EQ(answer.records[2], "close");
  // The loop has run everything posted before this command by the time it answers.
  answer = run("ping");
  EXPECT_TRUE(answer.records.empty()) << "a handler ran after Close: " << answer.records.front();
  // The channel outlives the web view: the command is still answered, with an error that says what
  // is gone.
  EXPECT_EQ(run("message https://app.local/ \"source\"").line, "done error=no-webview");
}

// A server redirect raises NavigationStarting again, with the same navigation id and
// IsRedirected; cancelled there, the navigation leaves the page as it was. A Navigate call's
// navigation follows redirects alike, and one that never ends fails after 20 of them.
TEST_F(WebView2Double, AServerRedirectRaisesNavigationStartingAgainWithTheSameId) {
  ShellProcess shell_process(channel.name(), L"");
  ASSERT_NO_FATAL_FAILURE(wait_set_up(shell_process));

  // The rule stays in force after it is used. The Navigate call further down meets the same
  // redirect again.
  EXPECT_EQ(run("server-redirect https://app.local/old https://app.local/new").line, "done");
  auto answer = run("navigation-starting https://app.local/old 0 1");
  EXPECT_EQ(answer.line, "done cancel=0");
  // Two NavigationStarting reports share id 2, the second with the redirect flag set, but the page
  // changes once and the list gains one entry, for the final address.
  EXPECT_EQ(answer.records, (std::vector<std::string>{
                                reported("nav https://app.local/old 0 1 2"),
                                reported("nav https://app.local/new 1 1 2"),
                                "redirected https://app.local/new 0",
                                reported("source-changed 1 https://app.local/new"),
                                reported("history 1 0"),
                            }));

  EXPECT_EQ(run("server-redirect https://app.local/leaving https://evil.example/").line, "done");
  answer = run("navigation-starting https://app.local/leaving 0 1");
  EXPECT_EQ(answer.line, "done cancel=1");
  EXPECT_EQ(answer.records, (std::vector<std::string>{
                                reported("nav https://app.local/leaving 0 1 3"),
                                reported("nav https://evil.example/ 1 1 3"),
                                "redirected https://evil.example/ 1",
                            }));
  answer = run("message https://app.local/ \"source\"");
  ASSERT_EQ(answer.records.size(), 3u);
  // The redirect before was cancelled, so the page is still the one reached by the first.
  EXPECT_EQ(answer.records[1], reported("source https://app.local/new"));

  run("message https://app.local/ " + percent_encode("\"navigate https://app.local/old\""));
  ASSERT_TRUE(channel.wait_for_record("navigation-started https://app.local/old 0", 10s));
  EXPECT_TRUE(channel.wait_for_record(reported("completed 1 0 4"), 10s));
  // The same course as for the page's own navigation, but with the user flag 0, since the shell
  // started it.
  EXPECT_EQ(channel.records(), (std::vector<std::string>{
                                   reported("nav https://app.local/old 0 0 4"),
                                   reported("nav https://app.local/new 1 0 4"),
                                   "redirected https://app.local/new 0",
                                   reported("source-changed 1 https://app.local/new"),
                                   reported("history 1 0"),
                               }));

  // The two rules point at each other, so following them would never end without the limit.
  run("server-redirect https://app.local/a https://app.local/b");
  run("server-redirect https://app.local/b https://app.local/a");
  answer = run("navigation-starting https://app.local/a 0 1");
  EXPECT_EQ(answer.line, "done cancel=1");
  EXPECT_EQ(std::ranges::count_if(answer.records,
                                  [](const std::string& r) {
                                    return r.starts_with(reported("nav https://app.local/"));
                                  }),
            21)
      << "the first request and 20 redirects";
}

// Held navigations stand for a slow network: a navigation of the shell's that goes on waits after
// its NavigationStarting until the test lets it arrive; one that starts meanwhile ends it,
// cancelled, before the new one is held in its place.
TEST_F(WebView2Double, AHeldNavigationArrivesWhenTheTestSaysOrEndsWhenAnotherStarts) {
  ShellProcess shell_process(channel.name(), L"");
  ASSERT_NO_FATAL_FAILURE(wait_set_up(shell_process));
  const std::string cancelled = std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
  EXPECT_EQ(run("hold-navigations 1").line, "done");
  // Nothing has been navigated since holding was turned on, so there is nothing to let arrive.
  EXPECT_EQ(run("navigation-arrive").line, "done error=none-held");

  // Waits for the record ending in 0, not cancelled, so it suits addresses of the app alone. The
  // wait takes that record, and the reports around it stay for the caller.
  const auto navigate = [&](const std::string& uri) {
    run("message https://app.local/ " + percent_encode("\"navigate " + uri + "\""));
    EXPECT_TRUE(channel.wait_for_record("navigation-started " + uri + " 0", 10s));
  };
  navigate("https://app.local/a");
  // The held navigation shows its NavigationStarting and nothing more: no change of source, no
  // history and no completion.
  EXPECT_EQ(channel.records(), (std::vector<std::string>{reported("nav https://app.local/a 0 0 2"),
                                                         "navigation-held https://app.local/a"}));
  auto answer = run("message https://app.local/ \"source\"");
  ASSERT_EQ(answer.records.size(), 3u);
  EXPECT_EQ(answer.records[1], reported("source https://app.local/index.html")) << "not arrived";

  navigate("https://app.local/b");
  // Starting b ends a: its completion carries a's id 2 and the cancelled status, although a was
  // not refused by any handler.
  EXPECT_TRUE(channel.wait_for_record(reported("completed 0 " + cancelled + " 2"), 10s));
  EXPECT_EQ(channel.records(), (std::vector<std::string>{reported("nav https://app.local/b 0 0 3"),
                                                         "navigation-held https://app.local/b"}));

  answer = run("navigation-arrive");
  EXPECT_EQ(answer.line, "done");
  // The answer holds the arrival itself. The completion follows from the loop, so it has to be
  // waited for.
  EXPECT_EQ(answer.records,
            (std::vector<std::string>{reported("source-changed 1 https://app.local/b"),
                                      reported("history 1 0")}));
  EXPECT_TRUE(channel.wait_for_record(reported("completed 1 0 3"), 10s));
  EXPECT_EQ(run("navigation-arrive").line, "done error=none-held");

  // Let go, navigations arrive at once again.
  EXPECT_EQ(run("hold-navigations 0").line, "done");
  navigate("https://app.local/c");
  EXPECT_TRUE(channel.wait_for_record(reported("completed 1 0 4"), 10s));
  EXPECT_EQ(channel.records(),
            (std::vector<std::string>{reported("nav https://app.local/c 0 0 4"),
                                      reported("source-changed 1 https://app.local/c"),
                                      reported("history 1 0")}));
}

// Frames: FrameCreated on the web view for the top document's iframes and on a frame for its
// own; a frame's navigation raises the web view's FrameNavigationStarting and then the frame's
// NavigationStarting on the same args, never the web view's NavigationStarting; a frame's page
// messages reach the frame's WebMessageReceived only; a frame goes with its parent's document,
// with a new page, or on its own, and its handlers run no more.
TEST_F(WebView2Double, FramesHaveEventsOfTheirOwn) {
  ShellProcess shell_process(channel.name(), L"");
  ASSERT_NO_FATAL_FAILURE(wait_set_up(shell_process));

  // What the shell reported, without its handlers' registrations.
  const auto reports = [](const Answer& answer) {
    // Watching a frame registers several handlers, each of which leaves a record. Dropping them
    // keeps the comparisons to what the handlers reported.
    std::vector<std::string> out;
    std::ranges::copy_if(answer.records, std::back_inserter(out),
                         [](const std::string& r) { return !r.starts_with("handler "); });
    return out;
  };
  // The first argument is the parent: 0 for the page, otherwise a frame's id. Ids count up from 1
  // and aren't reused, so the frame created near the end is 3.
  auto answer = run("frame-created 0 outer");
  EXPECT_EQ(answer.line, "done frame=1");
  EXPECT_EQ(reports(answer), std::vector{reported("frame 1 outer in page")});
  EXPECT_EQ(std::ranges::count(answer.records, "handler Frame.WebMessageReceived add"), 1);
  answer = run("frame-created 1 inner");
  EXPECT_EQ(answer.line, "done frame=2");
  EXPECT_EQ(reports(answer), std::vector{reported("frame 2 inner in frame 1")});
  EXPECT_EQ(run("frame-created 7 none").line, "done error=no-frame");

  answer = run("frame-navigation-starting 2 https://blocked.example/x 1");
  EXPECT_EQ(answer.line, "done cancel=1");
  // Two handlers see the same navigation, the web view's first. Its id 2 follows on from the
  // page's own navigation, and the frames' navigations go on counting, so the page's next one
  // below has id 4.
  EXPECT_EQ(answer.records, (std::vector<std::string>{
                                reported("any-frame-nav https://blocked.example/x 2"),
                                reported("frame-nav 2 https://blocked.example/x 0 0"),
                            }));
  // A new document in the outer frame takes the inner one; the page's Source stays.
  answer = run("frame-navigation-starting 1 https://other.example/ 0");
  EXPECT_EQ(answer.line, "done cancel=0");
  EXPECT_EQ(answer.records, (std::vector<std::string>{
                                reported("any-frame-nav https://other.example/ 3"),
                                reported("frame-nav 1 https://other.example/ 0 0"),
                                "frame-destroyed 2",
                                reported("frame-gone 2 1"),
                            }));

  // The frame's message, echoed to the frame alone; the web view's handlers do not run.
  answer = run("frame-message 1 https://other.example/ " + percent_encode("\"hi\""));
  EXPECT_EQ(answer.line, "done");
  EXPECT_EQ(answer.records, (std::vector<std::string>{
                                reported("frame-message 1 https://other.example/"),
                                "frame-post-json 1 " + percent_encode("\"hi\""),
                            }));
  // The inner frame went with the document of the outer one, so its id is no longer known.
  EXPECT_EQ(run("frame-message 2 https://other.example/ \"hi\"").line, "done error=no-frame");

  answer = run("frame-destroyed 1");
  EXPECT_EQ(answer.records,
            (std::vector<std::string>{"frame-destroyed 1", reported("frame-gone 1 1")}));
  EXPECT_EQ(run("frame-message 1 https://other.example/ \"hi\"").line, "done error=no-frame");

  // A new page takes every frame of the old one.
  EXPECT_EQ(reports(run("frame-created 0 again")), std::vector{reported("frame 3 again in page")});
  answer = run("navigation-starting https://app.local/next 0 1");
  // The frame goes after the navigation was allowed but before the page's address changes. A
  // cancelled navigation would have to leave it alone.
  EXPECT_EQ(answer.records, (std::vector<std::string>{
                                reported("nav https://app.local/next 0 1 4"),
                                "frame-destroyed 3",
                                reported("frame-gone 3 1"),
                                reported("source-changed 1 https://app.local/next"),
                                reported("history 1 0"),
                            }));
}

// A browser process that exits takes the web view: ProcessFailed reaches the handler with the
// web view already closed (its methods fail, its controller's too) and no handler of it runs
// afterwards; the environment gives a new controller with a working web view.
TEST_F(WebView2Double, ABrowserProcessThatExitsClosesTheWebViewAndTheEnvironmentMakesANewOne) {
  ShellProcess shell_process(channel.name(), L"");
  ASSERT_NO_FATAL_FAILURE(wait_set_up(shell_process));
  // Creates a frame so that the test can see what becomes of frames when the browser process
  // exits.
  EXPECT_EQ(run("frame-created 0 outer").line, "done frame=1");

  auto answer = run("process-failed " +
                    std::to_string(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED));
  ASSERT_GE(answer.records.size(), 3u);
  EXPECT_EQ(answer.records[0], "browser-exited");
  EXPECT_EQ(answer.records[1], "frame-destroyed 1") << "the frame goes, its handlers let go of";
  // The new controller is requested from within the ProcessFailed handler, so its record is part
  // of the same answer.
  EXPECT_TRUE(answer.records[2].starts_with("controller ")) << answer.records[2];
  EXPECT_EQ(std::ranges::count(answer.records, "reload"), 0) << "Reload of a closed web view";
  // The new web view is set up and reports what the old one answered.
  ASSERT_TRUE(channel.wait_for_record("navigation-started https://app.local/index.html 0", 10s));
  // The new view's navigation completes too, whatever its id.
  const std::string completed = reported("completed 1 0") + "%20";
  EXPECT_TRUE(
      channel.wait_for_record([&](std::string_view r) { return r.starts_with(completed); }, 10s));
  // Read after the new web view's navigation has completed, so the lines that set_up sent from
  // shell.later must be among them.
  const auto later = channel.records();
  const auto has = [&](std::string_view text) {
    return std::ranges::find(later, reported(text)) != later.end();
  };
  // Kind 0 is the exit of the browser process. The two refusals were noted while the old web view
  // was closed and sent through the new one.
  EXPECT_TRUE(has("failed 0 reload invalid-state source invalid-state"));
  EXPECT_TRUE(has("controller invalid-state"));
  answer = run("message https://app.local/ \"source\"");
  ASSERT_EQ(answer.records.size(), 3u);
  EXPECT_EQ(answer.records[1], reported("source https://app.local/index.html"));
}

// The back/forward list: each new document adds an entry and drops those ahead; GoBack, the
// mouse's buttons and a swipe start a history navigation from the loop whose NavigationStarting
// (kind BACK_OR_FORWARD) may be cancelled, which leaves the list as it was; HistoryChanged
// follows every change; a swipe does nothing while IsSwipeNavigationEnabled is off.
TEST_F(WebView2Double, HistoryNavigationsMoveInTheBackForwardListAndRaiseNavigationStarting) {
  ShellProcess shell_process(channel.name(), L"");
  ASSERT_NO_FATAL_FAILURE(wait_set_up(shell_process));
  // [about:blank (the string), index.html]; then first and second.
  run("navigation-starting https://app.local/first 0 1");
  auto answer = run("navigation-starting https://app.local/second 0 1");
  EXPECT_EQ(answer.records, (std::vector{reported("nav https://app.local/second 0 1 3"),
                                         reported("source-changed 1 https://app.local/second"),
                                         reported("history 1 0")}));
  // The four entries are about:blank, index.html, first and second, with the last one current.
  EXPECT_EQ(run("history").line, "done back=1 forward=0 count=4 current=https://app.local/second");

  // Back from the page's own GoBack: nothing inside the call; the navigation, from the loop.
  answer = run("message https://app.local/ \"back\"");
  // The reply is record 0 and the call record 1; the navigation it starts isn't in this answer.
  EXPECT_EQ(answer.records[1], "go-back");
  ASSERT_TRUE(channel.wait_for_record("history-navigated https://app.local/first 1", 10s));
  ASSERT_TRUE(channel.wait_for_record(
      reported("completed 0 " + std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) +
               " 4"),
      10s));
  EXPECT_EQ(channel.records(), (std::vector{reported("nav https://app.local/first 0 1 4"),
                                            reported("history-nav https://app.local/first")}))
      << "cancelled by the shell: the page and the list stay";
  EXPECT_EQ(run("history").line, "done back=1 forward=0 count=4 current=https://app.local/second");

  // The mouse's forward button has nowhere to go; the shell lets the next list go back.
  EXPECT_EQ(run("gesture mouse-forward").line, "done went=1");
  EXPECT_EQ(run("ping").records, std::vector<std::string>{});
  run("navigation-starting https://app.local/third#top 0 1");
  answer = run("gesture mouse-back");
  ASSERT_TRUE(channel.wait_for_record("history-navigated https://app.local/second 0", 10s));
  // The rest of a navigation's events follow from the loop.
  ASSERT_TRUE(channel.wait_for_record(reported("completed 1 0 6"), 10s));
  // "third" took id 5 and so the way back has id 6. The shell's rule refuses "first" alone, so
  // this one goes through, and the list now has an entry on either side.
  EXPECT_EQ(channel.records(), (std::vector{reported("nav https://app.local/second 0 1 6"),
                                            reported("history-nav https://app.local/second"),
                                            reported("source-changed 1 https://app.local/second"),
                                            reported("history 1 1")}));
  EXPECT_EQ(run("history").line, "done back=1 forward=1 count=5 current=https://app.local/second");

  // A navigation within the document is an entry too, and moving back over it raises no
  // NavigationStarting.
  run("gesture swipe-forward");
  ASSERT_TRUE(channel.wait_for_record("history-navigated https://app.local/third#top 0", 10s));
  run("message https://app.local/ " + percent_encode("\"navigate https://app.local/third#end\""));
  ASSERT_TRUE(channel.wait_for_record("navigation-same-document https://app.local/third#end", 10s));
  // Throws away what the last two navigations left behind, so that the next comparison is about
  // the swipe alone.
  channel.records();
  run("gesture swipe-back");
  ASSERT_TRUE(channel.wait_for_record("history-navigated https://app.local/third#top 0", 10s));
  // The two entries differ in their fragment, so the page stays loaded: the address changes with a
  // leading 0, and there is no "nav" report.
  EXPECT_EQ(channel.records(),
            (std::vector{reported("source-changed 0 https://app.local/third#top"),
                         reported("history 1 1")}));

  // A new document drops the entries ahead.
  run("navigation-starting https://app.local/fourth 0 1");
  // The entry "#end" was ahead and is dropped, and "fourth" is added: about:blank, index.html,
  // first, second, third#top and fourth make six.
  EXPECT_EQ(run("history").line, "done back=1 forward=0 count=6 current=https://app.local/fourth");
  EXPECT_TRUE(run("message https://app.local/ \"swipe-off\"")
                  .has_record("setting IsSwipeNavigationEnabled 0"));
  EXPECT_EQ(run("gesture swipe-back").line, "done went=0");
  // The setting governs swipes alone; the mouse's back button still works.
  EXPECT_EQ(run("gesture mouse-back").line, "done went=1");
  EXPECT_TRUE(channel.wait_for_record("history-navigated https://app.local/third#top 0", 10s));
}

// AcceleratorKeyPressed: raised for keys with Ctrl or Alt and for keys that are no character,
// with the key event's fields and the modifiers in the thread's key state; a key the handler
// marks Handled reaches neither the page nor the browser; an unhandled browser key acts while
// browser keys are on for it (AreBrowserAcceleratorKeysEnabled, the args'
// IsBrowserAcceleratorKeyEnabled), otherwise it is the page's. Zoom changes ZoomFactor.
TEST_F(WebView2Double, AcceleratorKeysReachTheHandlerThenTheBrowserOrThePage) {
  ShellProcess shell_process(channel.name(), L"");
  ASSERT_NO_FATAL_FAILURE(wait_set_up(shell_process));
  const auto down = std::to_string(COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN);
  const auto system_down = std::to_string(COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN);
  const auto up = std::to_string(COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP);
  // Each case is one key and what becomes of it. 75 is K, the shell's own; 65 is A without a
  // modifier, a plain character that raises no event; 114 is F3, which the shell leaves to the
  // page; 116 is F5; 187 and 48 with Ctrl zoom in and reset. The release of F5 is reported but
  // triggers no reload.
  const struct {
    std::string keys;  // kind, virtual key, modifiers
    const char* answer;
    std::vector<std::string> reports;
  } on[] = {
      {down + " 75 ctrl", "done handled=1 action=none", {reported("key 0 75 10 00")}},
      {down + " 65 -", "done handled=0 action=page", {}},
      {down + " 67 ctrl", "done handled=0 action=page", {reported("key 0 67 10 00")}},
      {down + " 114 -", "done handled=0 action=page", {reported("key 0 114 00 00")}},
      {up + " 116 -", "done handled=0 action=page", {reported("key 1 116 00 11")}},
      {down + " 80 ctrl", "done handled=0 action=print", {reported("key 0 80 10 00")}},
      {down + " 123 -", "done handled=0 action=page", {reported("key 0 123 00 00")}},
      {down + " 187 ctrl",
       "done handled=0 action=zoom-in",
       {reported("key 0 187 10 00"), reported("zoom 1.1")}},
      {down + " 48 ctrl",
       "done handled=0 action=zoom-reset",
       {reported("key 0 48 10 00"), reported("zoom 1")}},
  };
  for (const auto& each : on) {
    SCOPED_TRACE(each.keys);
    const auto answer = run("key " + each.keys);
    EXPECT_EQ(answer.line, each.answer);
    EXPECT_EQ(answer.records, each.reports);
  }
  // The reload and the back navigation follow from the loop.
  auto answer = run("key " + down + " 116 -");
  EXPECT_EQ(answer.line, "done handled=0 action=reload");
  EXPECT_EQ(answer.records, std::vector{reported("key 0 116 00 00")});
  EXPECT_TRUE(channel.wait_for_record("reloaded https://app.local/index.html 0", 10s));
  EXPECT_TRUE(channel.wait_for_record(reported("completed 1 0 2"), 10s));
  channel.records();
  answer = run("key " + system_down + " 37 alt");
  EXPECT_EQ(answer.line, "done handled=0 action=back");
  EXPECT_EQ(answer.records, std::vector{reported("key 2 37 01 00")});
  // The last number says cancelled: about:blank is not a page of the app, so the shell's general
  // rule refuses it.
  EXPECT_TRUE(channel.wait_for_record("history-navigated about:blank 1", 10s));
  channel.records();
  EXPECT_TRUE(run("message https://app.local/ \"browser-keys-off\"")
                  .has_record("setting AreBrowserAcceleratorKeysEnabled 0"));
  // The same three keys that reloaded, zoomed and went back before. With browser keys off they
  // reach the handler as before, but then go to the page.
  for (const std::string& keys : {down + " 116 -", down + " 187 ctrl", system_down + " 37 alt"}) {
    SCOPED_TRACE(keys);
    const auto pressed = run("key " + keys);
    EXPECT_EQ(pressed.line, "done handled=0 action=page");
    EXPECT_EQ(pressed.records.size(), 1u) << "the handler still runs";
  }
  // The command is answered after what was posted earlier has run, so an empty answer proves that
  // no reload or navigation was started.
  EXPECT_EQ(run("ping").records, std::vector<std::string>{}) << "nothing followed";
}

// Zoom by Ctrl and the wheel while IsZoomControlEnabled is on, through Chromium's steps; the
// host's ZoomFactor; a pinch is a visual zoom while IsPinchZoomEnabled is on.
TEST_F(WebView2Double, ZoomFollowsTheWheelTheHostAndTheSettings) {
  ShellProcess shell_process(channel.name(), L"");
  ASSERT_NO_FATAL_FAILURE(wait_set_up(shell_process));
  // The steps aren't of equal size: one down from 1 is 0.9, and one up from 2 is 2.5.
  auto answer = run("wheel-zoom out");
  EXPECT_EQ(answer.line, "done zoomed=1 factor=0.9");
  EXPECT_EQ(answer.records, std::vector{reported("zoom 0.9")});
  answer = run("message https://app.local/ \"zoom-2\"");
  EXPECT_EQ(answer.records[1], "zoom 2");
  // Record 1 is the call, record 2 the event's report. The event comes for a change made by the
  // host as well as for the user's.
  EXPECT_EQ(answer.records[2], reported("zoom 2"));
  EXPECT_EQ(run("wheel-zoom in").line, "done zoomed=1 factor=2.5");
  EXPECT_EQ(run("pinch").line, "done zoomed=1");
  run("message https://app.local/ \"zoom-off\"");
  run("message https://app.local/ \"pinch-off\"");
  // The command is still answered, but the factor stays and no ZoomFactorChanged is raised.
  answer = run("wheel-zoom in");
  EXPECT_EQ(answer.line, "done zoomed=0");
  EXPECT_TRUE(answer.records.empty());
  EXPECT_EQ(run("pinch").line, "done zoomed=0");
}

// ContextMenuRequested carries the runtime's menu for the target, which the handler may
// change; Handled with a SelectedCommandId runs that item instead of showing a menu; a deferral
// decides later; a page that cancels contextmenu, or AreDefaultContextMenusEnabled off, shows
// none and raises nothing.
TEST_F(WebView2Double, ContextMenusOfferTheRuntimesItemsForTheTarget) {
  ShellProcess shell_process(channel.name(), L"");
  ASSERT_NO_FATAL_FAILURE(wait_set_up(shell_process));
  // Needed because set_up turned the default menus off, in which state no menu event would be
  // raised at all.
  run("message https://app.local/ \"menus-on\"");
  // A command names the target, its text or link, and whether the page cancels the event itself.
  // The report lists the items backwards, as the handler visits them, and the final menu forwards
  // without "inspectElement". With the last number 1 the handler isn't asked. The deferred case
  // comes last, because the step after the loop completes it.
  const struct {
    const char* command;
    std::vector<std::string> records;
    const char* answer = "done";
  } cases[] = {
      {"page - 0",
       {reported("menu 0 0 0 inspectElement print saveAs reload forward back"),
        "context-menu back,forward,reload,saveAs,print"}},
      {"editable hello 0",
       {reported("menu 0 1 0 inspectElement spellCheck selectAll pasteAndMatchStyle paste copy "
                 "cut redo undo emoji"),
        "context-menu emoji,undo,redo,cut,copy,paste,pasteAndMatchStyle,selectAll,spellCheck"}},
      {"link https://app.local/other 0",
       {reported("menu 0 0 1 inspectElement copyLink saveLinkAs openLinkInNewWindow"),
        "context-menu openLinkInNewWindow,saveLinkAs,copyLink"}},
      {"link https://app.local/mine 0",
       {reported("menu 0 0 1 inspectElement copyLink saveLinkAs openLinkInNewWindow"),
        "context-menu-command copyLink"}},
      {"image - 0",
       {reported("menu 1 0 0 inspectElement copyImageLink copyImage saveImageAs"),
        "context-menu saveImageAs,copyImage,copyImageLink"}},
      {"page - 1", {"context-menu none"}},
      {"selection later 0", {reported("menu 2 0 0 inspectElement print copy")}, "done deferred"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.command);
    const auto answer = run("context-menu " + std::string(each.command));
    EXPECT_EQ(answer.line, each.answer);
    EXPECT_EQ(answer.records, each.records);
  }
  EXPECT_TRUE(run("message https://app.local/ \"complete\"").has_record("context-menu copy,print"));
  run("message https://app.local/ \"menus-off\"");
  EXPECT_EQ(run("context-menu page - 0").records, std::vector<std::string>{"context-menu none"});
  EXPECT_EQ(run("context-menu nowhere - 0").line, "done error=arguments");
}

// PermissionRequested: the handler's state decides (DEFAULT is the runtime's own prompt), now
// or at its deferral's Complete.
TEST_F(WebView2Double, PermissionRequestsAreDecidedByTheHandlerOrLeftToTheRuntimesPrompt) {
  ShellProcess shell_process(channel.name(), L"");
  ASSERT_NO_FATAL_FAILURE(wait_set_up(shell_process));
  // The geolocation case stands last: its deferral stays open until the "complete" below, and the
  // shell can hold one at a time.
  const struct {
    COREWEBVIEW2_PERMISSION_KIND kind;
    const char* answer;
    const char* decided;  // nullptr: not yet
  } cases[] = {
      {COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, "done", "allow"},
      {COREWEBVIEW2_PERMISSION_KIND_CAMERA, "done", "deny"},
      {COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ, "done", "prompt"},
      {COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, "done deferred", nullptr},
  };
  for (const auto& each : cases) {
    const std::string kind = std::to_string(each.kind);
    SCOPED_TRACE(kind);
    const auto answer = run("permission " + kind + " http://127.0.0.1:4711/page 1");
    EXPECT_EQ(answer.line, each.answer);
    std::vector<std::string> expected{
        reported("permission " + kind + " http://127.0.0.1:4711/page 1")};
    // An undecided request has just the handler's report, so the missing record is part of what is
    // checked.
    if (each.decided != nullptr)
      expected.push_back("permission-decided " + kind + " " + each.decided);
    EXPECT_EQ(answer.records, expected);
  }
  EXPECT_TRUE(run("message https://app.local/ \"complete\"")
                  .has_record("permission-decided " +
                              std::to_string(COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION) + " allow"));
}

// ScriptDialogOpening runs only with AreDefaultScriptDialogsEnabled off (otherwise the runtime
// shows its own dialog): Accept is OK, ResultText the prompt's answer, a deferral decides later.
TEST_F(WebView2Double, ScriptDialogsAreTheRuntimesUnlessTheHostTurnedThemOff) {
  ShellProcess shell_process(channel.name(), L"");
  ASSERT_NO_FATAL_FAILURE(wait_set_up(shell_process));
  // The settings are still at their default here, so the runtime's own dialog is recorded and the
  // handler stays silent.
  auto answer = run("script-dialog 0 hi -");
  EXPECT_EQ(answer.records, std::vector<std::string>{"script-dialog-default 0"});
  run("message https://app.local/ \"own-dialogs\"");
  // A closing record has the dialog's kind, whether it was accepted, and the prompt's text. The
  // text is empty for the other kinds, hence the space at the end of the expected lines.
  const struct {
    const char* command;
    const char* answer;
    std::vector<std::string> records;
  } cases[] = {
      {"script-dialog 0 hi -",
       "done",
       {reported("dialog 0 https://app.local/index.html hi -"), "script-dialog-closed 0 1 "}},
      {"script-dialog 1 sure? -",
       "done",
       {reported("dialog 1 https://app.local/index.html sure? -"), "script-dialog-closed 1 0 "}},
      {"script-dialog 2 name? Zo%C3%AB",
       "done",
       {reported("dialog 2 https://app.local/index.html name? Zo\xC3\xAB"),
        "script-dialog-closed 2 1 answer%20to%20name?"}},
      {"script-dialog 3 leave? -",
       "done deferred",
       {reported("dialog 3 https://app.local/index.html leave? -")}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.command);
    answer = run(each.command);
    EXPECT_EQ(answer.line, each.answer);
    EXPECT_EQ(answer.records, each.records);
  }
  EXPECT_TRUE(
      run("message https://app.local/ \"complete\"").has_record("script-dialog-closed 3 1 "));
}

// ContainsFullScreenElementChanged follows the page's element into and out of fullscreen.
TEST_F(WebView2Double, FullscreenChangesAreRaisedOncePerChange) {
  ShellProcess shell_process(channel.name(), L"");
  ASSERT_NO_FATAL_FAILURE(wait_set_up(shell_process));
  EXPECT_EQ(run("full-screen 1").records, std::vector{reported("fullscreen 1")});
  // The element is in fullscreen already, so nothing changes and no event may come.
  EXPECT_EQ(run("full-screen 1").records, std::vector<std::string>{});
  EXPECT_EQ(run("full-screen 0").records, std::vector{reported("fullscreen 0")});
}

// A render process that stops answering is reported with its own kind and keeps the page: its
// frames stay and Reload works.
TEST_F(WebView2Double, AnUnresponsiveRendererIsReportedAndKeepsThePage) {
  ShellProcess shell_process(channel.name(), L"");
  ASSERT_NO_FATAL_FAILURE(wait_set_up(shell_process));
  run("frame-created 0 outer");
  const std::string kind =
      std::to_string(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
  const auto answer = run("process-failed " + kind);
  // The whole answer is compared, so neither a closed web view nor a destroyed frame could slip in
  // between.
  EXPECT_EQ(answer.records,
            (std::vector<std::string>{"reload", reported("failed " + kind + " reload ok")}));
  EXPECT_EQ(std::ranges::count(answer.records, "frame-destroyed 1"), 0) << "the frame stays";
  EXPECT_TRUE(channel.wait_for_record("reloaded https://app.local/index.html 0", 10s));
}

// A load that fails at the network level arrives at its address with the runtime's error page
// (or an empty one with IsBuiltInErrorPageEnabled off) and NavigationCompleted with IsSuccess
// FALSE and the error; a rule for a number of loads stops after them.
TEST_F(WebView2Double, FailedLoadsCompleteWithTheirErrorStatus) {
  ShellProcess shell_process(channel.name(), L"");
  ASSERT_NO_FATAL_FAILURE(wait_set_up(shell_process));
  const std::string refused = std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
  // The rule covers addresses that start with this text and is good for two loads. The second one
  // below uses another address, which shows that the count belongs to the rule and not to an
  // address.
  EXPECT_EQ(run("unreachable https://app.local/down* " + refused + " 2").line, "done");
  auto answer = run("navigation-starting https://app.local/down 0 0");
  // The page does move to the failed address and the list gains an entry, since the error page is
  // shown there. The completion is part of the same answer.
  EXPECT_EQ(answer.records,
            (std::vector<std::string>{
                reported("nav https://app.local/down 0 0 2"),
                reported("source-changed 1 https://app.local/down"),
                reported("history 1 0"),
                "navigation-failed https://app.local/down " + refused + " error-page",
                reported("completed 0 " + refused + " 2"),
            }));
  run("message https://app.local/ \"error-page-off\"");
  answer = run("navigation-starting https://app.local/down/again 0 0");
  EXPECT_EQ(answer.records.at(3),
            "navigation-failed https://app.local/down/again " + refused + " empty-page");
  answer = run("navigation-starting https://app.local/down 0 0");
  // Just the start, the new source and the history. For a load that succeeds, the completion would
  // need a command of its own.
  EXPECT_EQ(answer.records.size(), 3u) << "the third load goes through";
}

// The settings command lists every flag as the shell left it, the documented defaults for the
// rest.
TEST_F(WebView2Double, TheSettingsGivenAreRecordedAndListed) {
  ShellProcess shell_process(channel.name(), L"");
  ASSERT_NO_FATAL_FAILURE(wait_set_up(shell_process));
  run("message https://app.local/ \"browser-keys-off\"");
  const auto answer = run("settings");
  // These are off because set_up switched them off, except the browser keys, which the message
  // above did. The second list is of flags this shell has left alone.
  for (const char* flag :
       {"AreBrowserAcceleratorKeysEnabled", "AreDevToolsEnabled", "AreDefaultContextMenusEnabled",
        "IsStatusBarEnabled", "IsPasswordAutosaveEnabled", "IsGeneralAutofillEnabled"}) {
    EXPECT_EQ(answer[flag], "0") << flag;
  }
  for (const char* flag :
       {"IsSwipeNavigationEnabled", "IsPinchZoomEnabled", "IsZoomControlEnabled",
        "IsBuiltInErrorPageEnabled", "AreDefaultScriptDialogsEnabled", "IsScriptEnabled"}) {
    EXPECT_EQ(answer[flag], "1") << flag;
  }
}

TEST_F(WebView2Double, FailsAtOnceWithoutARuntime) {
  ShellProcess shell_process(channel.name(), L"environment");
  ASSERT_TRUE(shell_process.started());
  const auto connected = channel.wait_connected(start_timeout);
  ASSERT_TRUE(connected) << connected.error();
  // The shell chooses this code itself, after it has checked the error and waited for a handler
  // that must not run.
  EXPECT_EQ(shell_process.exit_code(start_timeout), exit_environment_failed_at_once);
  EXPECT_TRUE(channel.wait_for_record(
      [](std::string_view l) { return l.starts_with("environment "); }, 5s));
  EXPECT_TRUE(channel.wait_ended(10s));
  // Asked after the channel has ended, so nothing more can arrive. The waited-for record was the
  // last one: no controller was requested.
  EXPECT_TRUE(channel.records().empty());
}

TEST_F(WebView2Double, FailsTheEnvironmentLater) {
  ShellProcess shell_process(channel.name(), L"environment-async");
  ASSERT_TRUE(shell_process.started());
  const auto connected = channel.wait_connected(start_timeout);
  ASSERT_TRUE(connected) << connected.error();
  // Differs from the test before in when the failure comes: the create call succeeded and the
  // handler was told.
  EXPECT_EQ(shell_process.exit_code(start_timeout), exit_environment_failed_later);
  EXPECT_TRUE(channel.wait_for_record(
      [](std::string_view l) { return l.starts_with("environment "); }, 5s));
  EXPECT_TRUE(channel.wait_ended(10s));
  EXPECT_TRUE(channel.records().empty());
}

TEST_F(WebView2Double, FailsTheController) {
  ShellProcess shell_process(channel.name(), L"controller");
  ASSERT_TRUE(shell_process.started());
  const auto connected = channel.wait_connected(start_timeout);
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(shell_process.exit_code(start_timeout), exit_controller_failed);
  EXPECT_TRUE(channel.wait_for_record(
      [](std::string_view l) { return l.starts_with("environment "); }, 5s));
  // The request for the controller is recorded although it fails, and so is the parent's brush.
  EXPECT_TRUE(
      channel.wait_for_record([](std::string_view l) { return l.starts_with("controller "); }, 5s));
  EXPECT_TRUE(channel.wait_for_record("parent-brush 123456", 5s));
  EXPECT_TRUE(channel.wait_ended(10s));
  EXPECT_TRUE(channel.records().empty());
}

TEST(WebView2DoubleAlone, WorksWithoutAChannel) {
  ShellProcess shell_process(L"", L"");
  ASSERT_TRUE(shell_process.started());
  // The double must work without a test attached. The shell then ends by itself after its set-up,
  // and 0 says that its checks passed.
  EXPECT_EQ(shell_process.exit_code(start_timeout), 0);
}

// No shell is started, so both calls have to give up after their short limit and report failure,
// not hang.
TEST(WebView2DoubleAlone, ChannelWithoutAProgramTimesOut) {
  WebViewDouble channel;
  const auto connected = channel.wait_connected(200ms);
  ASSERT_FALSE(connected);
  EXPECT_FALSE(channel.command("ping", 200ms));
}

TEST(PercentEncoding, RoundTripsEveryByte) {
  std::string all;
  // The counter is an int because a char could not reach 256, and the loop would not end.
  for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  const std::string encoded = percent_encode(all);
  // Fields are separated by spaces and records by lines, so an encoded value must contain neither.
  EXPECT_EQ(encoded.find_first_of(" \r\n\t"), std::string::npos);
  EXPECT_EQ(percent_decode(encoded), all);
  // A percent sign has to be encoded too, or decoding would take it for the start of an escape.
  EXPECT_EQ(percent_encode("a b%c\xC3\xA9"), "a%20b%25c%C3%A9");
}

}  // namespace

// The program is both the test and the shell it starts. The switch is checked before GoogleTest
// sees the arguments, so the child runs the shell and none of the tests.
int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--shell") return run_shell();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
