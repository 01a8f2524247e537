// How a window's page behaves on GTK 4 and WebKitGTK: the portable table (kit/core/
// page_behaviour.h) mapped onto the toolkit's and the engine's signals and settings.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <filesystem>

#include "kit/core/page_behaviour.h"

namespace kit::platform {

// History steps of `view` onto or off the shell's pages are refused. Attached before the view's
// navigation policy, which answers every navigation itself.
void attach_page_history(WebKitWebView* view, core::ShellOrigin shell);

// The keys, the wheel, the zoom (restored from `zoom_file` and written there on each change;
// none: not kept), the context menu and the toolkit's inspector of `window`, which shows `view`.
void attach_page_behaviour(GtkWindow* window, WebKitWebView* view, std::filesystem::path zoom_file);

}  // namespace kit::platform
