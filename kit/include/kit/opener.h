// The URL-opener plugin: hands addresses to the desktop, shows files in the file manager and
// tells the user what they should know in the desktop's notices.
//
// The application registers the platform's opener with `make_opener()` and reaches it through
// `AppHandle::plugin<kit::Opener>()`. Both operations are the shell's own: pages cannot call
// them (the page command channel refuses every call the access table does not grant).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "kit/kit.h"

namespace kit {

class Opener : public Plugin {
 public:
  [[nodiscard]] std::string_view name() const override { return "opener"; }
  [[nodiscard]] Result<void> setup(const AppHandle& /*app*/) override { return {}; }

  // Hands `url` to the desktop's default handler for its scheme (the default browser for web
  // addresses, the mail program for "mailto"). Fails when the URL does not parse or no handler
  // could be started. Each platform's opener keeps to the limits of core::HandOverLimit
  // (kit/core/hand_over_limit.h): an address beyond them is dropped and reported as handed on.
  [[nodiscard]] virtual Result<void> open_url(std::string_view url) = 0;

  // Shows `path` (made absolute) selected in the file manager; where no file manager answers,
  // opens the folder that contains it with the default handler, never the item itself. The item
  // is shown once no other has been asked for a moment (core::RevealBurst): a burst shows only
  // its last item, within the same limits as addresses. Call it on the event loop's thread.
  [[nodiscard]] virtual Result<void> reveal_item_in_dir(const std::filesystem::path& path) = 0;

  // Tells the user `text` (a sentence or two) in the desktop's own notice, titled with the
  // product's name: a desktop notification on Linux, a notification-area balloon on Windows.
  // Notices are held as reveals are: of a burst, the user is told only the last, once the burst
  // has settled, and it takes the place of one told before that is still on screen. Fails only
  // for an empty text; where the desktop shows no notices, nothing happens. Call it on the event
  // loop's thread.
  [[nodiscard]] virtual Result<void> notify(std::string_view text) = 0;
};

// The platform's opener.
[[nodiscard]] std::unique_ptr<Opener> make_opener();

}  // namespace kit
