// What each platform folder implements for the portable runtime. No platform header here.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kit/kit.h"
#include "startup_notice.h"

namespace kit::platform {

// The platform's own part of a running application (event loop, windows, web views).
class Loop;
struct LoopDeleter {
  void operator()(Loop* loop) const noexcept;
};
using LoopPtr = std::unique_ptr<Loop, LoopDeleter>;

// Exit status when the application's set-up step fails.
inline constexpr int setup_failure_status = 101;

// Connects to the windowing system; called while the application is built, after the plugins.
[[nodiscard]] Result<LoopPtr> open(const std::shared_ptr<Runtime>& runtime);

// Runs the event loop: set-up step, run events, exit event. Returns the exit status.
[[nodiscard]] int run(Runtime& runtime, const RunEventHandler& handler);

// Event-loop thread only.
[[nodiscard]] Result<void> create_window(Runtime& runtime, const WindowConfig& config);

enum class WindowRequest : std::uint8_t { navigate, unminimize, show, focus };
[[nodiscard]] Result<void> window_request(Runtime& runtime, std::string_view label,
                                          WindowRequest request, std::string_view url);

// Any thread.
void post(Runtime& runtime, std::function<void()> fn);
[[nodiscard]] bool on_loop_thread(const Runtime& runtime);

// Shows `notice` in a native error dialog and waits until the user closes it, where nothing else
// would show the failure (see kit::report_startup_failure); opens the page it offers when the
// user takes the offer; does nothing where no dialog can be shown. SIGTERM, SIGHUP and SIGINT
// end the process by that signal meanwhile, where the platform has them.
void show_startup_failure(const StartupNotice& notice);

// The web engine the windows need (its name for the user, where to get it).
[[nodiscard]] WebEngine web_engine();

// Ends the process with `status` once standard output and error are flushed, when the
// application is done; never returns.
[[noreturn]] void end_process(int status);

[[nodiscard]] Result<std::filesystem::path> resource_dir();
[[nodiscard]] Result<std::filesystem::path> app_data_dir(const Identity& identity);
[[nodiscard]] Result<std::filesystem::path> download_dir();

}  // namespace kit::platform
