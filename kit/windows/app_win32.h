// What the Windows loop offers the other Windows files of the kit and their tests.
#pragma once

#include <windows.h>

#include <string_view>

#include "kit/kit.h"

namespace kit::platform {

// The top-level window of a label, or null (event-loop thread only).
[[nodiscard]] HWND window_handle(Runtime& runtime, std::string_view label);

}  // namespace kit::platform
