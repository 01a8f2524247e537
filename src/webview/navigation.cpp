#include "src/webview/navigation.h"

#include <algorithm>

namespace qel {

namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

}  // namespace

bool allow_navigation(const kit::core::Url& target, kit::Opener* opener) {
  const auto scheme = target.scheme();
  if (listed(always_allowed_schemes, scheme)) return true;
  if (listed(local_only_schemes, scheme) && target.has_host() &&
      listed(local_hosts, target.hostname())) {
    return true;
  }
  if (listed(handed_over_schemes, scheme) && opener != nullptr) {
    (void)opener->open_url(target.href());
  }
  return false;
}

kit::NavigationHandler navigation_handler(kit::AppHandle app) {
  return [app = std::move(app)](const kit::core::Url& target) {
    return allow_navigation(target, app.plugin<kit::Opener>());
  };
}

}  // namespace qel
