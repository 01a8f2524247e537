// The navigations a window makes for the program (the backend's ready lines, recovery), one at a
// time. A backend can ask far faster than a page loads; starting a load for every request made
// the window process keep hundreds of cancelled loads' worth of memory. So at most one of the
// program's navigations is in flight, and the latest request waits behind it, replacing any
// that waited before: the latest always wins, and it is never dropped.
//
// A navigation is in flight from the moment the window is sent to its address until its load
// has committed or failed. Before its load has started, the ends the view reports belong to the
// load it replaces and are passed over. A load that never reports (the engine dropped it) is
// given up on after `navigation_settle_limit`, measured by the platform's timer.
//
// The same record says where the window should be after its renderer ended: the address the
// program last sent it to, when that has not committed yet; otherwise the page shown, loaded
// afresh by its address (never re-submitted, should it have been the answer to a form).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kit::core {

// How long a navigation may stay in flight without a word from the engine before the next one
// goes anyway: a server that accepts the connection and never answers holds a load for minutes.
inline constexpr std::chrono::milliseconds navigation_settle_limit{3000};

class NavigationFlight {
 public:
  // The window is asked to go to `url`: the address to load now, or nothing while another
  // navigation is in flight (then `url` waits, replacing whatever waited).
  [[nodiscard]] std::optional<std::string> ask(std::string_view url);

  // The view's top-level load has started: true when it is the navigation's own (the first such
  // report after the address was sent), which an engine that numbers its loads can then tell
  // apart from the ends of others.
  bool load_started();

  // The view's top-level load committed (`committed`) or ended without committing: the
  // navigation in flight, if that load was its own, is over. The waiting address to load now,
  // if any.
  [[nodiscard]] std::optional<std::string> load_ended(bool committed);

  // The engine said nothing for `navigation_settle_limit`: the navigation in flight is given up
  // on. The waiting address to load now, if any.
  [[nodiscard]] std::optional<std::string> give_up();

  // The renderer ended: whatever was in flight went with it. Where to go now: the address the
  // program last asked for that has not committed, or nothing (the page shown, by its address).
  // Nothing is in flight afterwards.
  [[nodiscard]] std::optional<std::string> renderer_ended();

  [[nodiscard]] bool in_flight() const { return state_ != State::idle; }

 private:
  enum class State : std::uint8_t { idle, sent, loading };

  [[nodiscard]] std::optional<std::string> next();

  State state_ = State::idle;
  std::optional<std::string> waiting_;
  // The address sent last, until its load commits.
  std::optional<std::string> uncommitted_;
};

}  // namespace kit::core
