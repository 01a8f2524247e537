// What the user is told when the program cannot start: decided once, shown by each platform's
// own dialog. No platform header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/kit.h"

namespace kit {

// A page the dialog offers to open, and how it asks.
struct StartupOffer {
  std::string question;
  std::string url;
};

struct StartupNotice {
  std::string title;     // the product's name
  std::string headline;  // that the product couldn't start
  std::string body;      // why, in one short sentence; what the user can do; the details
  std::optional<StartupOffer> offer;
};

// The web engine a platform's window needs, as the user knows it, and where to get it when it
// is installed apart from the program (empty where it comes with the system or the package).
struct WebEngine {
  std::string_view name;
  std::string_view download_url;
};

[[nodiscard]] StartupNotice startup_notice(const StartupFailure& failure, const WebEngine& engine);

}  // namespace kit
