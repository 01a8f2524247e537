// What the window's view and the shell's web-process extension say to each other about
// navigations whose frame the view cannot tell.
//
// WebKitGTK asks the view's decide-policy about navigations of every frame and does not say
// whether the main frame or a sub-frame is navigating; the navigation handler is meant for
// top-level navigations only. Before the web process sends the request, the request carries the
// Fetch Metadata destination ("Sec-Fetch-Dest": "document" for the top-level browsing context,
// "iframe", "frame", "embed" or "object" for nested ones), and the web-process extension sees it
// in WebKitWebPage::send-request. So a navigation the handler refused while its frame was
// unknown is announced to the extension first ("watch"); when its request is about to leave, the
// extension stops it if it is the top-level document (by pointing the request at a scheme that
// nothing serves, so that the load fails before any connection and the page stays) and says so
// ("top"). A nested frame's request goes ahead, and its watch lapses unreported.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace kit::platform::frames {

// Shell to extension, parameters "(ts)": an identifier and the navigation's address. The
// extension answers with an empty message of the same name once it is watching.
inline constexpr const char* watch_message = "qel-frames-watch";
// Extension to shell, parameters "(t)": the watched navigation was the top-level document's and
// has been stopped.
inline constexpr const char* top_message = "qel-frames-top";
inline constexpr const char* watch_format = "(ts)";
inline constexpr const char* report_format = "(t)";

inline constexpr std::string_view dest_header = "Sec-Fetch-Dest";
inline constexpr std::string_view top_level_dest = "document";
// Where a stopped top-level request is pointed: no handler serves this scheme.
inline constexpr const char* stopped_uri = "qel-stopped:";

// A watch still unmatched by then belongs to a nested frame or to a navigation that never
// started.
inline constexpr std::chrono::seconds watch_lifetime{30};
// Watches kept at once; more only come from a page that starts many navigations and drops them.
inline constexpr std::size_t max_watches = 64;

// The folder beside the executable that holds the extension, and its file.
inline constexpr std::string_view extension_subdir = "web-process";
inline constexpr std::string_view extension_file = "libqel-frame-watch.so";

// An address as both sides compare it: without its fragment, which never reaches the network.
[[nodiscard]] constexpr std::string_view without_fragment(std::string_view uri) {
  return uri.substr(0, uri.find('#'));
}

}  // namespace kit::platform::frames
