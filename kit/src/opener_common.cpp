#include "opener_common.h"

#include <string>

namespace kit::detail {

namespace {

// Reveals count against the same limit as addresses, under a name no address can have.
std::string reveal_key(const std::filesystem::path& item) {
  return "reveal " + item.string();
}

}  // namespace

std::shared_ptr<HandOvers> HandOvers::make(Later later, Show show) {
  return std::shared_ptr<HandOvers>(new HandOvers(std::move(later), std::move(show)));
}

bool HandOvers::admit(std::string_view href) {
  return limit_.admit(href, core::HandOverLimit::Clock::now());
}

void HandOvers::reveal(std::filesystem::path item) {
  if (burst_.hold(std::move(item), core::RevealBurst::Clock::now())) {
    check_after(core::reveal_settle);
  }
}

// The timer keeps this alive until it has fired.
void HandOvers::check_after(std::chrono::milliseconds delay) {
  later_(delay, [self = shared_from_this()] { self->check(); });
}

void HandOvers::check() {
  auto due = burst_.due(core::RevealBurst::Clock::now());
  if (due.reveal) {
    if (admit(reveal_key(*due.reveal))) show_(*due.reveal);
  } else if (due.check_again.count() > 0) {
    check_after(due.check_again);
  }
}

}  // namespace kit::detail
