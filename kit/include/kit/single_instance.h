// The single-instance plugin: one running instance of the application per user.
//
// Register it first. While the application is built it finds out whether another instance of
// the same identifier runs for this user. If one does, this process hands its working
// directory and arguments over to it and ends with exit status 0 inside `Builder::build`. If
// none does, this process becomes the first instance: it calls the hand-off callback on the
// event-loop thread once for each later start, until the exit event, at which it stops
// receiving hand-offs before the application's own handler sees the event.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/kit.h"

namespace kit {

using SecondInstanceHandler =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

class SingleInstance final : public Plugin {
 public:
  // What this process turned out to be (a second instance never gets to ask).
  enum class Role : std::uint8_t {
    undecided,    // not set up yet
    first,        // receives the hand-offs of later starts
    independent,  // another instance holds the guard but cannot be reached, or the guard
                  // itself is unavailable: runs fully, receives no hand-offs, and says so in
                  // one line on standard error
  };

  explicit SingleInstance(SecondInstanceHandler on_second_instance);
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance() override;

  [[nodiscard]] std::string_view name() const override { return "single-instance"; }
  [[nodiscard]] Result<void> setup(const AppHandle& app) override;
  void on_event(const AppHandle& app, const RunEvent& event) override;

  [[nodiscard]] Role role() const;

  struct Impl;  // the platform's part

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kit
