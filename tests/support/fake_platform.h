// A window shell platform without a display, for tests of the application's logic: it records
// every window request, runs posted work on the thread that runs the loop, and lets the test
// choose the directories and close the windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kit::fake {

struct Request {
  std::string label;
  std::string kind;  // "create", "navigate", "unminimize", "show", "focus", "open_url", "reveal"
  std::string url;   // for "create" and "navigate"; the URL or path handed to the opener
  friend bool operator==(const Request&, const Request&) = default;
};

// Forgets recorded requests and directory choices.
void reset();
void set_resource_dir(std::optional<std::filesystem::path> dir);
void set_app_data_dir(std::optional<std::filesystem::path> dir);

[[nodiscard]] std::vector<Request> requests();
// Waits until `done` holds for the recorded requests; false when `timeout` passed first.
[[nodiscard]] bool wait_for(const std::function<bool(const std::vector<Request>&)>& done,
                            std::chrono::milliseconds timeout);

// The most pieces of posted work that were ever waiting for the loop at once.
[[nodiscard]] std::size_t most_posted();

// Closes every window as a user would; the loop then ends with the exit event.
void close_all_windows();

}  // namespace kit::fake
