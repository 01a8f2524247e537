// Web views of the Linux window shell: the asset scheme and the creation of a window's view.
#pragma once

#include <webkit/webkit.h>

#include <filesystem>

#include "../src/runtime.h"
#include "kit/opener.h"

namespace kit::platform {

// The asset origin: a scheme of the shell's own, served by the handler below.
inline constexpr std::string_view linux_asset_scheme = "qel";
inline constexpr std::string_view linux_asset_host = "localhost";

// Initialises GTK on its display (gtk_init_check): false when no display is reachable.
[[nodiscard]] bool open_display() noexcept;

// Serves the embedded asset table under the asset scheme of `context`.
void register_asset_scheme(WebKitWebContext* context, const core::AssetTable& assets);

// A web view for a window, with the shell's settings applied and the window's navigation and
// download handlers, the gate that holds its top-level page to the window's navigation scope,
// the new-window refusal and the page command channel attached. `opener` (when the application
// has one) makes the hand-overs the navigation handler made while the view could not yet tell
// which frame navigates.
[[nodiscard]] Result<WebKitWebView*> create_web_view(Runtime& runtime, const WindowConfig& config,
                                                     Opener* opener);

// Sends `view` to `url` as the program's navigation: at once, or after the one in flight, when
// it is still the latest (kit/core/navigation_flight.h).
void navigate_view(WebKitWebView* view, std::string_view url);

// The network session of every view of the process, made on first use: its cookies in a
// persistent store and its website data and caches in a profile of its own for the application
// named by `identity` (WebKit's default session for an application without an identifier).
[[nodiscard]] WebKitNetworkSession* profile_session(const Identity& identity);

// Leaves `view` as it is from now on: it loads nothing of its own accord (a web process that
// ends is not started again, a navigation that waits for the one in flight is dropped).
void retire_web_view(WebKitWebView* view);

// The navigation handler attached to `view` (empty when none).
[[nodiscard]] NavigationHandler navigation_handler_of(WebKitWebView* view);

// The name under which pages reach the command channel:
// window.webkit.messageHandlers.qel.postMessage({cmd: "plugin:opener|open_url", ...}).
inline constexpr const char* command_channel = "qel";

}  // namespace kit::platform
