// The access table that decides which commands a page may call through the command channel.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kit::core {

struct CommandGrant {
  std::string command;  // full name, e.g. "plugin:opener|open_url"
  std::string window;   // window label, "*" for any
  std::string origin;   // page origin ("qel://localhost", "http://127.0.0.1:8080"), "*" for any
};

struct AccessTable {
  std::vector<CommandGrant> allowed;
  std::vector<std::string> denied;  // full command names refused whatever else says

  // True when a call of `command` from a page at `origin` in window `window` may run.
  [[nodiscard]] bool allows(std::string_view command, std::string_view window,
                            std::string_view origin) const;
};

// The text with which a refused call is answered.
[[nodiscard]] std::string refusal_message(std::string_view command);

// The longest command name looked at; real ones are a few dozen bytes.
inline constexpr std::size_t max_command_bytes = 256;
// The answer to a call that names no well-formed command.
inline constexpr const char* invalid_call_message = "Invalid command call";

// True for a command name as pages send them: 1 to max_command_bytes of visible ASCII.
[[nodiscard]] bool well_formed_command(std::string_view command);

// The error a page's call of the well-formed `command` from `origin` in window `window` is
// answered with. No page command is implemented, so a granted call finds nothing to run, and a
// refused one is told so.
[[nodiscard]] std::string command_answer(const AccessTable& table, std::string_view command,
                                         std::string_view window, std::string_view origin);

}  // namespace kit::core
