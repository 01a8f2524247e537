/*
 * Turns the result of a sandbox probe into a sentence for the user, or into nothing when the probe
 * found no refusal.
 */
#include "kit/core/web_sandbox.h"

#include <string_view>

namespace kit::core {

namespace {

// Ends in a colon and what_to_do starts with a full stop, so a reason placed between them needs
// neither capital nor closing stop.
constexpr std::string_view cannot_start =
    "its web engine cannot start the sandbox it shows pages in: ";
constexpr std::string_view what_to_do =
    ". Ask the system's administrator to allow unprivileged user namespaces for this program "
    "(on Ubuntu 23.10 and later: an AppArmor profile for it with the rule \"userns,\")";

}  // namespace

// An unknown result yields nullopt, as an available or unused sandbox does; only the three
// definite refusals yield text.
std::optional<std::string> sandbox_refusal(SandboxProbe probe) {
  std::string why(cannot_start);
  switch (probe) {
    case SandboxProbe::not_used:
    case SandboxProbe::available:
    case SandboxProbe::unknown:
      return std::nullopt;
    case SandboxProbe::no_namespaces_left:
      why += "this system allows no more user namespaces (user.max_user_namespaces)";
      break;
    case SandboxProbe::namespaces_refused:
      why += "this system does not let programs make user namespaces";
      break;
    case SandboxProbe::id_map_refused:
      why += "this system lets programs make user namespaces but not use them";
      break;
  }
  why += what_to_do;
  return why;
}

}  // namespace kit::core
