/*
 * Judges each navigation by one shared scope, built on first use: a target inside it proceeds, any
 * other is refused, handed over or not.
 */
#include "src/webview/navigation.h"

#include <algorithm>

namespace qel {

const kit::NavigationScope& local_scope() {
  static const kit::NavigationScope scope = [] {
    kit::NavigationScope out{
        .schemes = {always_allowed_schemes.begin(), always_allowed_schemes.end()},
        .host_schemes = {local_only_schemes.begin(), local_only_schemes.end()},
        .hosts = {local_hosts.begin(), local_hosts.end()},
    };
    const kit::AssetOrigin assets = kit::asset_origin();
    // Listing http or https as a scheme would admit every host, so an https origin adds only its
    // host.
    if (std::ranges::find(local_only_schemes, assets.scheme) != local_only_schemes.end()) {
      out.hosts.emplace(out.hosts.begin(), assets.host);
    } else {
      out.schemes.emplace_back(assets.scheme);
    }
    return out;
  }();
  return scope;
}

bool allow_navigation(const kit::core::Url& target, kit::Opener* opener) {
  // Must come first: http is also a handed-over scheme, so a localhost page would otherwise open
  // outside.
  if (local_scope().allows(target)) return true;
  if (std::ranges::find(handed_over_schemes, target.scheme()) != handed_over_schemes.end() &&
      opener != nullptr) {
    (void)opener->open_url(target.href());
  }
  return false;
}

kit::NavigationHandler navigation_handler(kit::AppHandle app) {
  return [app = std::move(app)](const kit::core::Url& target) {
    // Looked up at each navigation, not when the handler is made.
    return allow_navigation(target, app.plugin<kit::Opener>());
  };
}

}  // namespace qel
