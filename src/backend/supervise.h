// Supervising the backend: its output protocol, its error output and its stop report.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/kit.h"
#include "kit/process.h"

namespace qel {

inline constexpr std::string_view ready_token = "QEL_READY ";
inline constexpr std::string_view focus_token = "QEL_FOCUS";
inline constexpr std::string_view stop_line_prefix = "[qel] the backend stopped: ";
inline constexpr std::string_view stopped_fragment = "#stopped";
inline constexpr std::string_view backend_log_name = "backend.log";
inline constexpr std::size_t error_tail_bytes = 8192;
// Focus lines bring the window to the front at most once in this time: a backend that floods
// them would otherwise keep every other window from the user.
inline constexpr std::chrono::milliseconds focus_interval{1000};

// What one line of the backend's standard output asks of the window.
struct NavigateTo {
  std::string url;
  friend bool operator==(const NavigateTo&, const NavigateTo&) = default;
};
struct BringToFront {
  friend bool operator==(const BringToFront&, const BringToFront&) = default;
};
using OutputCommand = std::variant<NavigateTo, BringToFront>;

// Reads one line of output (or several, split at LF) as the protocol does: lossy UTF-8.
[[nodiscard]] std::vector<OutputCommand> read_output_line(std::string_view bytes);

// "[qel] the backend stopped: code: 1, signal: none" and a line feed.
[[nodiscard]] std::string stop_line(const kit::Termination& termination);

// Appends the tail, then the stop line, to backend.log in `logs_dir`, the stop line on a line of
// its own (a line feed between them where the tail does not end with one); every failure is
// ignored.
void write_stop_report(const std::filesystem::path& logs_dir, std::string_view tail,
                       std::string_view line);

// The supervision task: runs until the backend's event stream ends.
void supervise_backend(const kit::AppHandle& app, kit::ProcessEvents events,
                       const std::filesystem::path& logs_dir);

}  // namespace qel
