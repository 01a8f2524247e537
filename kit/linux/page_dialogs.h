// The product's own dialogs for a page on GTK 4 and WebKitGTK: alert, confirm, prompt and the
// question before leaving a page with unsaved work, as the portable table (kit/core/
// page_behaviour.h) decides them.
#pragma once

#include <webkit/webkit.h>

#include <functional>
#include <string>

namespace kit::platform {

// Shows `view`'s script dialogs as native dialogs titled `product_name`, modal to its window.
void attach_page_dialogs(WebKitWebView* view, std::string product_name);

// The user asked to close the window of `view`: the page's beforeunload runs, and `leave` runs
// (later, from the loop) once the page may go: at once when it asks nothing, after the user's
// answer when it asks, never when the user stays. A second request while the first waits
// leaves without asking.
void request_close(WebKitWebView* view, std::function<void()> leave);

}  // namespace kit::platform
