// The application's hooks: the set-up step, the main window and the exit handler.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "kit/kit.h"

namespace qel {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view splash_page = "index.html";
inline constexpr int startup_failure_status = 101;
inline constexpr std::size_t context_stack_bytes = std::size_t{8} * 1024 * 1024;

// The main window as the application defines it.
[[nodiscard]] kit::WindowConfig main_window_config();

// The address of the splash page at the asset origin.
[[nodiscard]] std::string splash_url();

// Creates the main window on the splash page.
[[nodiscard]] kit::Result<void> setup_app(const kit::AppHandle& app);

// Brings the main window to the front: unminimize, show, focus, each result ignored.
void focus_main_window(const kit::AppHandle& app);

// The hand-off callback: a later start of the program only brings the main window to the front;
// its arguments and working directory are not used.
void on_second_instance(const kit::AppHandle& app, std::vector<std::string> args, std::string cwd);

// Builds the context and the application and runs it; ends the process.
[[noreturn]] void start(const config::Settings& settings);

}  // namespace qel
