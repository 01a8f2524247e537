// The probe of what WebKit's sandbox needs (kit/core/web_sandbox.h), made as bubblewrap makes it.
#pragma once

#include "kit/core/web_sandbox.h"

namespace kit::platform {

// Tries, in a short-lived child process, to make the namespaces bubblewrap makes for a web
// process; a few milliseconds. Not used where WebKit starts no bubblewrap (inside Flatpak, or
// with the sandbox switched off in the environment).
[[nodiscard]] core::SandboxProbe probe_web_sandbox() noexcept;

}  // namespace kit::platform
