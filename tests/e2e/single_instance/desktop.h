// Just enough to drive real processes on the test desktop (Xvfb + openbox + session bus, see
// scripts/with-desktop): start programs, read their output lines, wait for their end, and ask
// the window manager about windows through xdotool, xprop and wmctrl.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using std::chrono::milliseconds;

struct SpawnOptions {
  std::map<std::string, std::string> env{};  // added to or replacing the inherited environment
  std::vector<std::string> unset{};          // removed from it
  std::filesystem::path cwd{};               // empty: the test's own
  bool capture_stdout = false;
};

class Process {
 public:
  Process(const std::vector<std::string>& argv, const SpawnOptions& options);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // kills a process that still runs

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The exit status (128 + signal for a signal), or nothing if it runs past `timeout`.
  [[nodiscard]] std::optional<int> wait(milliseconds timeout);
  [[nodiscard]] bool running();
  void kill(int signal);
  // The next line of standard output, or nothing at end of output or past `timeout`.
  [[nodiscard]] std::optional<std::string> next_line(milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::string pending_;
};

// Runs a command to its end and returns its standard output.
[[nodiscard]] std::string run(const std::vector<std::string>& argv);

// Visible top-level windows whose title matches the regular expression `title`.
[[nodiscard]] std::vector<std::string> find_windows(const std::string& title);
// Waits until exactly one such window exists and returns it.
[[nodiscard]] std::optional<std::string> wait_for_window(const std::string& title,
                                                         milliseconds timeout);
// "Normal", "Iconic", "Withdrawn" or empty.
[[nodiscard]] std::string wm_state(const std::string& window);
[[nodiscard]] std::string active_window();

// Polls `condition` until it holds or `timeout` has passed.
template <class Condition>
[[nodiscard]] bool eventually(milliseconds timeout, Condition condition) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds{50});
  }
}

// A private runtime directory (0700) for one test; removed with everything in it.
class RuntimeDir {
 public:
  RuntimeDir();
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;
  ~RuntimeDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace e2e
