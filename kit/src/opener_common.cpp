/*
 * Turns reveals and notices that come in bursts into single calls of the platform. Each is held in
 * its burst, and a delayed check on the event loop asks whether it is due; the check then acts on
 * what is held or waits again for as long as the burst says.
 */
#include "opener_common.h"

#include <string>

#include "kit/core/file_naming.h"
#include "kit/core/text.h"

namespace kit::detail {

namespace {

// Reveals count against the same limit as addresses, under a name no address can have.
std::string reveal_key(const std::filesystem::path& item) {
  return "reveal " + item.string();
}

}  // namespace

std::shared_ptr<HandOvers> HandOvers::make(Later later, Show show, Tell tell) {
  // The constructor is private, out of reach of std::make_shared. A shared owner has to exist
  // before `after` runs, since shared_from_this throws without one.
  return std::shared_ptr<HandOvers>(
      new HandOvers(std::move(later), std::move(show), std::move(tell)));
}

bool HandOvers::admit(std::string_view href) {
  return limit_.admit(href, core::HandOverLimit::Clock::now());
}

void HandOvers::reveal(std::filesystem::path item) {
  if (reveals_.hold(std::move(item), core::RevealBurst::Clock::now())) {
    after(core::reveal_settle, &HandOvers::check_reveal);
  }
}

void HandOvers::notify(std::string_view text) {
  const std::string valid = core::decode_utf8_lossy(text);
  // Made valid before the cut, so the byte limit holds for the text that is told, whatever the
  // repair did to its length.
  std::string notice(core::cut_text(valid, max_notice_bytes, core::NameLimit::Unit::utf8_bytes));
  // Returns before `hold`, so an empty text can't take the place of a notice that is waiting.
  if (notice.empty()) return;
  if (notices_.hold(std::move(notice), core::RevealBurst::Clock::now())) {
    after(core::reveal_settle, &HandOvers::check_notice);
  }
}

void HandOvers::after(std::chrono::milliseconds delay, void (HandOvers::*check)()) {
  later_(delay, [self = shared_from_this(), check] { ((*self).*check)(); });
}

void HandOvers::check_reveal() {
  auto due = reveals_.due(core::RevealBurst::Clock::now());
  if (due.item) {
    // A reveal the limit refuses is dropped; no further check is set for it.
    if (admit(reveal_key(*due.item))) show_(*due.item);
  } else if (due.check_again.count() > 0) {
    after(due.check_again, &HandOvers::check_reveal);
  }
}

// A notice starts no program: the burst alone bounds how often one is told.
void HandOvers::check_notice() {
  auto due = notices_.due(core::RevealBurst::Clock::now());
  if (due.item) {
    tell_(*due.item);
  } else if (due.check_again.count() > 0) {
    after(due.check_again, &HandOvers::check_notice);
  }
}

}  // namespace kit::detail
