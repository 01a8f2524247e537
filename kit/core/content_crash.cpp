#include "kit/core/content_crash.h"

namespace kit::core {

ContentCrashes::Recovery ContentCrashes::ended(Clock::time_point now) {
  const bool again = last_ && now - *last_ < content_crash_window;
  last_ = now;
  return again ? Recovery::show_crash_page : Recovery::reload;
}

}  // namespace kit::core
