// Web views of the Linux window shell: the asset scheme and the creation of a window's view.
#pragma once

#include <webkit/webkit.h>

#include "../src/runtime.h"

namespace kit::platform {

// Serves the embedded asset table under the asset scheme of `context`.
void register_asset_scheme(WebKitWebContext* context, const core::AssetTable& assets);

// A web view for a window, with the shell's settings applied.
[[nodiscard]] Result<WebKitWebView*> create_web_view(Runtime& runtime, const WindowConfig& config);

}  // namespace kit::platform
