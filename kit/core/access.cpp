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

bool well_formed_command(std::string_view command) {
  return !command.empty() && command.size() <= max_command_bytes &&
         std::ranges::all_of(command, [](char c) { return c > ' ' && c < '\x7f'; });
}

std::string command_answer(const AccessTable& table, std::string_view command,
                           std::string_view window, std::string_view origin) {
  if (!table.allows(command, window, origin)) return refusal_message(command);
  std::string text = "Command ";
  text += command;
  text += " not found";
  return text;
}

}  // namespace kit::core
