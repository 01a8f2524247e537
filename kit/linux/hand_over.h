// Holding back what a navigation handler hands to the opener.
//
// The window's navigation handler decides and, for a refused outside address, hands it to the
// opener in the same call. When the view cannot yet tell whether the main frame or a nested
// frame is navigating, the handler is asked inside a `HeldHandOvers` scope: the opener keeps
// what it is given there instead of launching it, and the view makes those hand-overs when it
// refuses the navigation itself, or drops them when it leaves the navigation to the top-level
// gate (which asks the handler again if it stops the top-level page).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kit::platform {

class HeldHandOvers {
 public:
  // Holds the hand-overs made on this thread until destroyed.
  HeldHandOvers() : outer_(current_) { current_ = this; }
  ~HeldHandOvers() { current_ = outer_; }
  HeldHandOvers(const HeldHandOvers&) = delete;
  HeldHandOvers& operator=(const HeldHandOvers&) = delete;

  // The scope open on this thread, if any.
  [[nodiscard]] static HeldHandOvers* current() { return current_; }

  void add(std::string url) { urls_.push_back(std::move(url)); }
  [[nodiscard]] std::vector<std::string> take() { return std::exchange(urls_, {}); }

 private:
  inline static thread_local HeldHandOvers* current_ = nullptr;
  HeldHandOvers* outer_;
  std::vector<std::string> urls_;
};

}  // namespace kit::platform
