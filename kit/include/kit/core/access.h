// The access table that decides which commands a page may call through the command channel.
#pragma once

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

}  // namespace kit::core
