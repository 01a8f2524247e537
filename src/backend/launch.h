// Starting the backend: the Node.js runtime beside the executable running app/backend.mjs.
#pragma once

#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/kit.h"
#include "kit/process.h"

namespace qel {

inline constexpr std::string_view backend_program = "node";
inline constexpr std::string_view app_dir_name = "app";
inline constexpr std::string_view backend_script = "backend.mjs";
inline constexpr std::string_view logs_dir_name = "logs";

// The build's platform name, as the backend expects it ("linux-x64", "win-x64", ...).
inline constexpr std::string_view backend_platform = QEL_BACKEND_PLATFORM;

// The one managed state: the running backend, until the exit handler takes it.
struct Backend {
  std::mutex mutex;
  std::optional<kit::Child> child;
  // Ready once supervision has handled the backend's end (its stop report written), or has
  // ended without it.
  std::shared_future<void> supervised;
};

struct BackendDirs {
  std::filesystem::path app_dir;   // holds backend.mjs
  std::filesystem::path data_dir;  // the per-user data directory
  std::filesystem::path logs_dir;  // where backend.log is kept
};

[[nodiscard]] kit::Result<BackendDirs> backend_dirs(const kit::AppHandle& app);

// The six variables the backend gets, in the order they are set.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> backend_environment(
    const BackendDirs& dirs);

// Starts the backend, keeps its handle in `Backend` and starts its supervision task.
[[nodiscard]] kit::Result<void> launch_backend(const kit::AppHandle& app);

}  // namespace qel
