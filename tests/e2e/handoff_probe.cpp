// A small program on the window shell with the single-instance plugin, for end-to-end tests.
// Like the application it brings its window to the front on a hand-off, and it also reports
// what happens, one line each, to the file named by PROBE_REPORT (standard output without):
//   role first|independent    after the build (a second instance never gets there)
//   window                    once its window exists
//   handoff HEX HEX...        the working directory, then each argument, hex-encoded (the
//                             word is "handoff-off-loop" if it came on another thread)
//   exit                      at the exit event, after the plugin has seen it
// Settings come from the environment, since the arguments are what a hand-off carries:
// PROBE_ID (the identifier), PROBE_TITLE (the window title), PROBE_EXIT_GRACE_MS (how long the
// exit handler blocks, like the application's backend shutdown).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/kit.h"
#include "kit/single_instance.h"

namespace {

constexpr const char* default_identifier = "ai.qel.probe";
constexpr const char* default_title = "handoff probe";
constexpr std::string_view window_label = "main";
constexpr int build_failure_status = 101;

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string hex(std::string_view bytes) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out.empty() ? "-" : out;  // "-" keeps empty pieces visible
}

void say(const std::string& line) {
  const char* report = std::getenv("PROBE_REPORT");
  if (report == nullptr) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return;
  }
  if (std::FILE* out = std::fopen(report, "a")) {
    std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
  }
}

void on_handoff(const kit::AppHandle& app, std::vector<std::string> args, std::string cwd) {
  // Hand-offs belong on the event-loop thread; anything else shows up as a different word.
  std::string line = (app.on_loop_thread() ? "handoff " : "handoff-off-loop ") + hex(cwd);
  for (const auto& arg : args) line += " " + hex(arg);
  say(line);
  if (const auto window = app.get_window(window_label)) {
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
  }
}

}  // namespace

int main() {
  kit::Builder builder;
  builder.plugin(std::make_unique<kit::SingleInstance>(on_handoff));
  builder.setup([](const kit::AppHandle& app) -> kit::Result<void> {
    kit::WindowConfig window;
    window.label = std::string(window_label);
    window.url = "index.html";
    window.title = setting("PROBE_TITLE", default_title);
    window.inner_size = {480, 320};
    auto created = app.create_window(window);
    if (!created) return std::unexpected(created.error());
    say("window");
    return {};
  });

  kit::Context context;
  context.identity = {"Probe", "1.0.0", setting("PROBE_ID", default_identifier)};
  context.support_address = "probe@example.test";
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "probe couldn't start: %s\n", app.error().message.c_str());
    return build_failure_status;
  }
  const auto* plugin = app->handle().plugin<kit::SingleInstance>();
  say(plugin->role() == kit::SingleInstance::Role::first ? "role first" : "role independent");

  const int grace_ms = std::atoi(setting("PROBE_EXIT_GRACE_MS", "0").c_str());
  app->run([grace_ms](const kit::AppHandle&, const kit::RunEvent& event) {
    if (event.kind != kit::RunEventKind::exit) return;
    say("exit");
    std::this_thread::sleep_for(std::chrono::milliseconds(grace_ms));
  });
}
