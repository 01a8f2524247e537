#include "src/app.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "kit/opener.h"
#include "kit/single_instance.h"
#include "src/backend/launch.h"
#include "src/backend/supervise.h"
#include "src/webview/downloads.h"
#include "src/webview/navigation.h"

namespace qel {

kit::WindowConfig main_window_config(const kit::AppHandle& app) {
  kit::WindowConfig window;
  window.label = std::string(main_window_label);
  window.url = std::string(splash_page);
  window.title = std::string(config::product_name);
  window.inner_size = {1360, 880};
  window.min_inner_size = kit::LogicalSize{960, 640};
  window.background = config::page_background;
  window.on_navigation = navigation_handler(app);
  window.navigation_scope = local_scope();
  window.on_download = download_handler(app);
  // A page that keeps taking its renderer down ends on the stopped page: quit and start again.
  window.crash_page_url = splash_url() + std::string(stopped_fragment);
  // Nor is a page of the backend's that cannot be loaded ever a blank window.
  window.failed_load_page_url = window.crash_page_url;
  return window;
}

std::string splash_url() {
  return kit::asset_url(splash_page);
}

kit::Result<void> setup_app(const kit::AppHandle& app) {
  if (auto window = app.create_window(main_window_config(app)); !window) {
    return std::unexpected(window.error());
  }
  return launch_backend(app);
}

void on_run_event(const kit::AppHandle& app, const kit::RunEvent& event) {
  if (event.kind != kit::RunEventKind::exit) return;
  // Downloads the window leaves unfinished leave nothing in the Downloads folder.
  if (auto* downloads = app.try_state<DownloadReservations>()) downloads->release_all();
  auto* backend = app.try_state<Backend>();
  if (backend == nullptr) return;
  const std::scoped_lock lock(backend->mutex);
  if (!backend->child) return;
  kit::Child child = std::move(*backend->child);
  backend->child.reset();
  (void)child.write(quit_command);
  // The full grace period, even for a backend that has already quit.
  std::this_thread::sleep_for(quit_grace);
  (void)std::move(child).kill();
  // The program ends when this returns: the stop report is written first, unless supervision
  // hangs (the output a process of the backend's keeps is read for a bounded time only).
  if (backend->supervised.valid()) (void)backend->supervised.wait_for(stop_report_wait);
}

void focus_main_window(const kit::AppHandle& app) {
  const auto window = app.get_window(main_window_label);
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void on_second_instance(const kit::AppHandle& app, std::vector<std::string> /*args*/,
                        std::string /*cwd*/) {
  focus_main_window(app);
}

namespace {

[[noreturn]] void stop(kit::Errc cause, const std::string& line, const std::string& detail = {}) {
  kit::report_startup_failure(kit::StartupFailure{std::string(config::product_name),
                                                  std::string(config::support_address), cause, line,
                                                  detail});
  std::exit(startup_failure_status);
}

}  // namespace

kit::Builder make_builder(std::unique_ptr<kit::ChildProcesses> processes,
                          std::unique_ptr<kit::Plugin> single_instance) {
  kit::Builder builder;
  if (single_instance) builder.plugin(std::move(single_instance));
  builder.plugin(std::move(processes));
  builder.manage<Backend>();
  builder.manage<DownloadReservations>();
  builder.setup(setup_app);
  return builder;
}

void start(const config::Settings& settings) {
  kit::Builder builder = make_builder(std::make_unique<kit::ChildProcesses>(),
                                      std::make_unique<kit::SingleInstance>(on_second_instance));
  builder.plugin(kit::make_opener());

  std::optional<std::expected<kit::Context, config::ContextError>> context;
  const auto started = kit::run_on_thread(context_stack_bytes, [&] {
    context = config::build_context(settings, config::embedded_assets());
  });
  if (!started || !context) {
    stop(kit::Errc::thread_failed, "unable to create thread with 8MiB stack");
  }
  if (!*context) stop(kit::Errc::build_failed, config::describe(context->error(), settings));

  auto app = builder.build(std::move(**context));
  if (!app) {
    stop(app.error().code,
         std::string(config::product_name) + " couldn't start: " + app.error().message,
         app.error().message);
  }
  app->run(on_run_event);
}

}  // namespace qel
