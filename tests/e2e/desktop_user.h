// The person at the desktop in the end-to-end tests on a strict desktop: desktop_user.cpp,
// with its window, its keyboard and its launcher's activation tokens.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

namespace qel::test {

inline constexpr std::chrono::seconds user_timeout{20};
inline constexpr std::string_view shift_key = "keys 42";

inline bool on_wayland() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* backend = std::getenv("GDK_BACKEND");
  return display != nullptr && *display != '\0' && backend != nullptr &&
         std::string_view(backend) == "wayland";
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The first line of `file` after its first `after` lines that starts with `prefix`, waiting up
// to `timeout` for it.
inline std::optional<std::string> wait_for_line(const std::filesystem::path& file,
                                                std::string_view prefix, std::size_t after,
                                                std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  eventually(
      [&] {
        const auto all = lines_of(read_file(file));
        for (std::size_t i = after; i < all.size() && !found; ++i) {
          if (all[i].starts_with(prefix)) found = all[i];
        }
        return found.has_value();
      },
      timeout);
  return found;
}

// The person at the desktop (desktop_user.cpp), driven through its control pipe.
class DesktopUser {
 public:
  explicit DesktopUser(const std::filesystem::path& dir)
      : control_path_(dir / "user-control"), log_(dir / "user.log") {
    if (mkfifo(control_path_.c_str(), 0600) != 0) return;
    SpawnOptions options;
    options.output = log_;
    process_.emplace(Process::start({QEL_DESKTOP_USER, control_path_.string()}, options));
    // Opening the pipe for writing succeeds once the user has opened it for reading.
    eventually(
        [&] {
          control_ = open(control_path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return control_ >= 0 || errno != ENXIO;
        },
        user_timeout);
  }
  DesktopUser(const DesktopUser&) = delete;
  DesktopUser& operator=(const DesktopUser&) = delete;
  ~DesktopUser() {
    if (control_ >= 0) close(control_);  // the user's end
    if (process_ && !process_->wait_for(user_timeout)) process_->kill_now();
  }

  [[nodiscard]] bool ready() const { return control_ >= 0 && wait_line("ready"); }

  void send(std::string_view command) const {
    const std::string line = std::string(command) + "\n";
    ASSERT_EQ(write(control_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  [[nodiscard]] std::vector<std::string> lines() const { return lines_of(read_file(log_)); }

  // The first line after the first `after` lines that starts with `prefix`.
  [[nodiscard]] std::optional<std::string> wait_line(std::string_view prefix,
                                                     std::size_t after = 0) const {
    return wait_for_line(log_, prefix, after, user_timeout);
  }

  // A launcher's activation token, asked for after a key press in the user's window (which
  // has the keyboard focus).
  [[nodiscard]] std::string activation_token() const {
    const auto before = lines().size();
    send("token");
    if (on_wayland()) {
      press({shift_key});
    } else {
      run("xdotool key shift");
    }
    const auto line = wait_line("token ", before);
    return line ? line->substr(6) : std::string();
  }

  // Presses each of `commands` in turn and waits until all have been pressed.
  void press(const std::vector<std::string_view>& commands) const {
    const auto before = lines().size();
    for (const auto command : commands) send(command);
    eventually(
        [&] {
          const auto all = lines();
          return std::count(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())),
                            all.end(), "keys done") == static_cast<std::ptrdiff_t>(commands.size());
        },
        user_timeout);
  }

  [[nodiscard]] std::string log() const { return read_file(log_); }

 private:
  std::filesystem::path control_path_;
  std::filesystem::path log_;
  std::optional<Process> process_;
  int control_ = -1;
};

}  // namespace qel::test
