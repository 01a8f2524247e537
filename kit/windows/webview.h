// Web views of the Windows window shell: WebView2, loaded at run time. Internal to kit/windows.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>

#include "../src/runtime.h"
#include "kit/core/content_crash.h"

struct ICoreWebView2Environment;

namespace kit::platform {

// The loader library shipped beside the executable, and the one function taken from it.
inline constexpr wchar_t webview2_loader_name[] = L"WebView2Loader.dll";
inline constexpr char webview2_create_environment[] = "CreateCoreWebView2EnvironmentWithOptions";

// Where the asset origin lives: a host that only this process's web views serve. The
// ".localhost" name keeps it a secure context that no network request ever reaches.
inline constexpr std::string_view windows_asset_scheme = "http";
inline constexpr std::string_view windows_asset_host = "qel.localhost";

// The WebView2 environment of the process: the loader, the browser process and its user-data
// folder. Created on the event-loop thread, once, by the first window.
class WebViewEnvironment;
struct WebViewEnvironmentDeleter {
  void operator()(WebViewEnvironment* environment) const noexcept;
};
using WebViewEnvironmentPtr = std::unique_ptr<WebViewEnvironment, WebViewEnvironmentDeleter>;

// Loads the loader and creates the environment with its user data under `data_dir`, pumping
// the thread's messages until WebView2 answers. A missing loader or runtime is an error.
[[nodiscard]] Result<WebViewEnvironmentPtr> create_environment(
    const std::filesystem::path& data_dir);

// A window's web view: the controller filling the window's client area, with the window's
// hooks attached.
class WebView;
struct WebViewDeleter {
  void operator()(WebView* view) const noexcept;
};
using WebViewPtr = std::unique_ptr<WebView, WebViewDeleter>;

// Creates the web view inside `parent` (pumping messages until it exists) and sends it to
// `url` when the window's navigation handler allows it. `crashes` is the window's history of
// ended page processes, for a web view that replaces another.
[[nodiscard]] Result<WebViewPtr> create_web_view(WebViewEnvironment& environment, Runtime& runtime,
                                                 HWND parent, const WindowConfig& config,
                                                 const std::string& url,
                                                 const core::ContentCrashes& crashes = {});

// Gives the window labelled `label` a new web view on `url` in place of the one its browser
// process took (app_win32.cpp; event-loop thread, outside any of the old view's handlers).
void renew_web_view(Runtime& runtime, const std::string& label, const std::string& url,
                    const core::ContentCrashes& crashes);

// Loop-thread operations on a web view. `navigate` sends the view to `url` as the program's
// navigation: at once, or after the one in flight, when it is still the latest.
[[nodiscard]] Result<void> navigate(WebView& view, const std::string& url);
void fit_to_parent(WebView& view);
// Makes `window` fill its monitor without its frame (`on`), or gives it back its frame, style and
// place as they were (app_win32.cpp; event-loop thread). Twice the same does nothing.
void set_fullscreen(HWND window, bool on);
void parent_moved(WebView& view);
void take_focus(WebView& view);

// While a creation waits, the loop's own posted work waits too; this says whether one does.
[[nodiscard]] bool creation_pending();

// The folder under which the web views keep their data: the user's local (not roaming)
// application data joined with the identifier.
[[nodiscard]] Result<std::filesystem::path> web_view_data_dir(const Identity& identity);

}  // namespace kit::platform
