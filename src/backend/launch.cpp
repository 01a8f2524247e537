#include "src/backend/launch.h"

#include "config/config.h"
#include "kit/core/plain_path.h"
#include "kit/core/text.h"
#include "kit/task.h"
#include "src/backend/supervise.h"

namespace qel {

kit::Result<BackendDirs> backend_dirs(const kit::AppHandle& app) {
  const auto paths = app.path();
  auto resources = paths.resource_dir();
  if (!resources) return std::unexpected(resources.error());
  auto data = paths.app_data_dir();
  if (!data) return std::unexpected(data.error());
  BackendDirs dirs;
  dirs.app_dir = kit::core::plain_form(*resources) / app_dir_name;
  dirs.data_dir = kit::core::plain_form(*data);
  dirs.logs_dir = dirs.data_dir / logs_dir_name;
  return dirs;
}

std::vector<std::pair<std::string, std::string>> backend_environment(const BackendDirs& dirs) {
  return {
      {"QEL_APP_DIR", dirs.app_dir.string()},
      {"QEL_DATA_DIR", dirs.data_dir.string()},
      {"QEL_SITE", std::string(config::public_site)},
      {"QEL_SIGNIN_SITE", std::string(config::public_site)},
      {"QEL_VERSION", std::string(config::version)},
      {"QEL_PLATFORM", std::string(backend_platform)},
  };
}

kit::Result<void> launch_backend(const kit::AppHandle& app) {
  auto dirs = backend_dirs(app);
  if (!dirs) return std::unexpected(dirs.error());

  auto* processes = app.plugin<kit::ChildProcesses>();
  if (processes == nullptr) {
    return kit::fail(kit::Errc::spawn_failed, "the child-process plugin is not registered");
  }
  auto command = processes->beside_executable(backend_program);
  if (!command) return std::unexpected(command.error());

  // The argument is text: bytes of the path that are not UTF-8 become U+FFFD.
  command->arg(kit::core::decode_utf8_lossy((dirs->app_dir / backend_script).string()));
  for (auto& [name, value] : backend_environment(*dirs)) {
    command->env(std::move(name), std::move(value));
  }

  auto spawned = command->spawn();
  if (!spawned) return std::unexpected(spawned.error());

  // Kept until the supervision ends; dropped unkept (the task failed or never started), it
  // makes the future ready all the same.
  auto supervised = std::make_shared<std::promise<void>>();
  {
    auto& backend = app.state<Backend>();
    const std::scoped_lock lock(backend.mutex);
    backend.child = std::move(spawned->child);
    backend.supervised = supervised->get_future().share();
  }

  // The task owns the events; the shared pointer only carries the move-only stream across.
  auto events = std::make_shared<kit::ProcessEvents>(std::move(spawned->events));
  auto started = kit::spawn_task([app, events, logs_dir = dirs->logs_dir, supervised] {
    supervise_backend(app, std::move(*events), logs_dir);
    supervised->set_value();
  });
  supervised.reset();
  if (!started) {
    // Without its supervisor the backend would run unseen: end it, as if never launched.
    auto& backend = app.state<Backend>();
    const std::scoped_lock lock(backend.mutex);
    if (backend.child) (void)std::move(*backend.child).kill();
    backend.child.reset();
    return started;
  }
  return {};
}

}  // namespace qel
