#include "kit/core/access.h"

#include <algorithm>

namespace kit::core {

bool AccessTable::allows(std::string_view command, std::string_view window,
                         std::string_view origin) const {
  if (std::ranges::find(denied, command) != denied.end()) return false;
  return std::ranges::any_of(allowed, [&](const CommandGrant& grant) {
    return grant.command == command && (grant.window == "*" || grant.window == window) &&
           (grant.origin == "*" || grant.origin == origin);
  });
}

std::string refusal_message(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not allowed by ACL";
  return text;
}

}  // namespace kit::core
