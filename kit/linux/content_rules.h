// The rule list of a window's top-level gate, in the content-blocker format that WebKit compiles
// (WebKitUserContentFilterStore): a JSON array of rules, each a trigger and an action, applied in
// order. The first rule blocks every document load of the top frame; each later one lifts the
// block ("ignore-previous-rules") for the addresses of one entry of the scope, matched by a
// regular expression anchored at the start of the serialised address. Nested frames are not
// touched.
#pragma once

#include <string>

#include "kit/kit.h"

namespace kit::platform {

// The rules that let the top frame load exactly what `scope` allows. Fails with
// `invalid_argument` for a scheme or host that the rules' expressions cannot state exactly.
[[nodiscard]] Result<std::string> top_level_rules(const NavigationScope& scope);

}  // namespace kit::platform
