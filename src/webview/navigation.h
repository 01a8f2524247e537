// The navigation policy of the main window: local content stays, outside web and mail
// addresses go to the desktop's default handler, everything else goes nowhere.
#pragma once

#include <array>
#include <string_view>

#include "kit/kit.h"
#include "kit/opener.h"

namespace qel {

// The asset origin (kit::asset_origin) is local too: its scheme is always allowed, or its host
// is one of the local hosts when its scheme is one of the local-only ones.
inline constexpr std::array<std::string_view, 3> always_allowed_schemes = {"about", "blob", "data"};
inline constexpr std::array<std::string_view, 2> local_only_schemes = {"http", "https"};
inline constexpr std::array<std::string_view, 2> local_hosts = {"127.0.0.1", "localhost"};
inline constexpr std::array<std::string_view, 3> handed_over_schemes = {"http", "https", "mailto"};

// The addresses the main window shows: the schemes always allowed, and the local-only schemes on
// the local hosts. The web view enforces this description itself as well.
[[nodiscard]] const kit::NavigationScope& local_scope();

// True lets the navigation to `target` proceed. A refused web or mail address is handed to
// `opener` first (when there is one); what the hand-off returns is not used.
[[nodiscard]] bool allow_navigation(const kit::core::Url& target, kit::Opener* opener);

// The main window's navigation handler: holds its own clone of the application handle, through
// which it finds the opener.
[[nodiscard]] kit::NavigationHandler navigation_handler(kit::AppHandle app);

}  // namespace qel
