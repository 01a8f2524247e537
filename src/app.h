// The application's hooks: the set-up step, the main window and the exit handler.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "kit/kit.h"
#include "kit/process.h"

namespace qel {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view splash_page = "index.html";
inline constexpr int startup_failure_status = 101;
inline constexpr std::size_t context_stack_bytes = std::size_t{8} * 1024 * 1024;

// The main window as the application defines it; its navigation and download handlers each
// hold a clone of `app`.
[[nodiscard]] kit::WindowConfig main_window_config(const kit::AppHandle& app);

// The address of the splash page at the asset origin.
[[nodiscard]] std::string splash_url();

// What the backend is told at exit, and how long it then has before it is ended.
inline constexpr std::string_view quit_command = "quit\n";
inline constexpr std::chrono::milliseconds quit_grace{400};
// How long the exit waits, after the backend's end, for its stop report to be written.
inline constexpr std::chrono::milliseconds stop_report_wait{2000};

// Creates the main window on the splash page, with the navigation policy and the download
// handler attached, then starts the backend.
[[nodiscard]] kit::Result<void> setup_app(const kit::AppHandle& app);

// At the exit event: asks the backend to quit, waits the grace period, then ends it.
void on_run_event(const kit::AppHandle& app, const kit::RunEvent& event);

// Brings the main window to the front: unminimize, show, focus, each result ignored.
void focus_main_window(const kit::AppHandle& app);

// The hand-off callback: a later start of the program only brings the main window to the front;
// its arguments and working directory are not used.
void on_second_instance(const kit::AppHandle& app, std::vector<std::string> args, std::string cwd);

// The application's builder: plugins in order, the managed state and the set-up step. The
// single-instance plugin goes first when given (tests on the fake window shell leave it out).
[[nodiscard]] kit::Builder make_builder(std::unique_ptr<kit::ChildProcesses> processes,
                                        std::unique_ptr<kit::Plugin> single_instance = nullptr);

// Builds the context and the application and runs it; ends the process.
[[noreturn]] void start(const config::Settings& settings);

}  // namespace qel
