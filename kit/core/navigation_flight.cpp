/*
 * Keeps one navigation in flight: ask returns the URL to send when idle, and otherwise stores it
 * as waiting, replacing any earlier one. load_started and load_ended step through sent, loading
 * and idle, after which next sends whatever waits.
 */
#include "kit/core/navigation_flight.h"

#include <utility>

namespace kit::core {

std::optional<std::string> NavigationFlight::ask(std::string_view url) {
  if (state_ != State::idle) {
    waiting_ = std::string(url);
    return std::nullopt;
  }
  state_ = State::sent;
  uncommitted_ = std::string(url);
  return uncommitted_;
}

bool NavigationFlight::load_started() {
  if (state_ != State::sent) return false;
  state_ = State::loading;
  return true;
}

std::optional<std::string> NavigationFlight::load_ended(bool committed) {
  if (state_ != State::loading) return std::nullopt;
  if (committed) uncommitted_.reset();
  return next();
}

std::optional<std::string> NavigationFlight::give_up() {
  if (state_ == State::idle) return std::nullopt;
  return next();
}

std::optional<std::string> NavigationFlight::renderer_ended() {
  // The waiting URL is the later request, so it wins over the uncommitted one; both are then
  // forgotten.
  std::optional<std::string> target = waiting_ ? std::move(waiting_) : std::move(uncommitted_);
  waiting_.reset();
  uncommitted_.reset();
  state_ = State::idle;
  return target;
}

std::optional<std::string> NavigationFlight::next() {
  state_ = State::idle;
  if (!waiting_) return std::nullopt;
  std::string url = std::move(*waiting_);
  waiting_.reset();
  return ask(url);
}

}  // namespace kit::core
