// Whether the web engine's sandbox can start here, decided before any window opens: where it
// cannot, the engine would fail at the first page with nothing the user can read.
//
// WebKitGTK starts each of its web processes inside bubblewrap, which needs mount namespaces
// (namespaces(7)). A process with the privilege to make them (CAP_SYS_ADMIN) makes them
// directly; any other first makes a user namespace of its own (user_namespaces(7)) and maps its
// user and group ids into it. A system can refuse that: a limit of none
// (/proc/sys/user/max_user_namespaces, or all of them in use), a policy that refuses making one
// (a container's seccomp filter, a kernel switch), or one that lets it be made but keeps every
// capability from it, so that its id map cannot be written (Ubuntu 23.10 and later restrict
// unprivileged user namespaces this way with AppArmor).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kit::core {

// What a probe of the system found about the sandbox.
enum class SandboxProbe : std::uint8_t {
  not_used,            // the engine starts no such sandbox here
  available,           // what the sandbox needs was made
  no_namespaces_left,  // no further user namespace may be made
  namespaces_refused,  // making a user namespace, or a mount namespace in it, is refused
  id_map_refused,      // a user namespace is made, but its ids cannot be mapped into it
  unknown,             // the try could not be made, or failed in a way that says nothing
};

// Why the program cannot start, and what the user can do, when the probe shows that the sandbox
// cannot start; nothing when it can, or when the probe cannot tell (the engine then tries).
[[nodiscard]] std::optional<std::string> sandbox_refusal(SandboxProbe probe);

}  // namespace kit::core
