// When the web engine cannot show pages at all, the user is told so and the backend still ends
// the way it always does: told "quit", with its stop report in backend.log.
// - A web process killed as soon as it appears, again and again: WebKit ends the program when one
//   dies while it is being started.
// - WebKit's sandbox where the system refuses user namespaces: the program says so before it
//   opens a window or starts the backend; with the same setting and user namespaces allowed, the
//   program shows the backend's page.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell_fixture.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto wait_timeout = 30s;
constexpr int startup_failure_status = 101;
constexpr std::string_view web_process_name = "WebKitWebProcess";
constexpr std::string_view stop_line_start = "[qel] the backend stopped: ";

// Serves a page, notes its pid, every byte of its input and every request, and ends on "quit".
constexpr std::string_view recording_backend = R"(
import fs from 'node:fs';
import http from 'node:http';
const dir = process.env.QEL_DATA_DIR;
fs.mkdirSync(dir, { recursive: true });
fs.writeFileSync(dir + '/pid', String(process.pid));
process.stdin.on('data', (chunk) => {
  fs.appendFileSync(dir + '/input', chunk);
  if (String(chunk).includes('quit')) process.exit(0);
});
const server = http.createServer((request, response) => {
  fs.appendFileSync(dir + '/served', request.url + '\n');
  response.writeHead(200, { 'Content-Type': 'text/html' });
  response.end('<!doctype html><body style="margin:0;background:#2e7d32"></body>');
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`QEL_READY http://127.0.0.1:${server.address().port}/\n`);
});
)";

// A variable that the program passes on to everything it starts, WebKit's processes included.
constexpr std::string_view engine_mark_variable = "QEL_TEST_ENGINE_MARK";

// Kills every web process marked with `mark` the moment it shows, until stopped: the launcher
// WebKit starts for it (bubblewrap, which names the web process in its arguments), the
// launcher's own child and the web process itself, since a launcher killed early leaves its
// child running on its own.
class WebProcessKiller {
 public:
  explicit WebProcessKiller(std::string mark)
      : mark_(std::string(engine_mark_variable) + "=" + std::move(mark)), thread_([this] {
          while (!stop_.load()) {
            sweep();
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  WebProcessKiller(const WebProcessKiller&) = delete;
  WebProcessKiller& operator=(const WebProcessKiller&) = delete;
  ~WebProcessKiller() { stop(); }
  // Stops watching, and ends what is left.
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    sweep();
  }
  [[nodiscard]] int killed() const { return killed_.load(); }

 private:
  void sweep() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (read_file(entry.path() / "cmdline").find(web_process_name) == std::string::npos) continue;
      std::string environment = read_file(entry.path() / "environ");
      std::ranges::replace(environment, '\0', '\n');
      if (("\n" + environment).find("\n" + mark_ + "\n") == std::string::npos) continue;
      if (::kill(std::stoi(name), SIGKILL) == 0) ++killed_;
    }
  }

  std::string mark_;
  std::atomic<bool> stop_{false};
  std::atomic<int> killed_{0};
  std::thread thread_;
};

class EngineFailure : public ShellTest {
 protected:
  [[nodiscard]] fs::path data() const { return home() / "data" / "ai.qel.desktop"; }
};

TEST_F(EngineFailure, AWebProcessKilledOnSightEndsTheBackendAsAnExitDoesAndTellsTheUser) {
  SpawnOptions options;
  options.env[std::string(engine_mark_variable)] = home().string();
  auto shell = start_shell_with_backend(recording_backend, options);
  // From the moment the backend listens to its input: told to quit any sooner, it would not be
  // there to hear it within the grace period, however the program ends.
  ASSERT_TRUE(eventually([&] { return fs::exists(data() / "pid"); }, wait_timeout)) << shell_log();
  WebProcessKiller killer(home().string());
  const auto dialog = find_dialog(main_window_title, window_timeout);
  killer.stop();
  ASSERT_TRUE(dialog) << "no dialog after " << killer.killed() << " web processes killed\n"
                      << shell_log();
  EXPECT_GE(killer.killed(), 1);
  EXPECT_TRUE(shell.running()) << "the program did not wait for the user";
  // By the time the user is told, the backend has been told to quit and has ended, and its stop
  // report is in the log.
  EXPECT_EQ(read_file(data() / "input"), "quit\n") << shell_log();
  const std::string log = read_file(backend_log());
  EXPECT_EQ(log.rfind(stop_line_start, 0), 0U) << log;
  EXPECT_NE(shell_log().find("set-up failed: "), std::string::npos) << shell_log();
  const int backend = std::stoi(read_file(data() / "pid"));
  EXPECT_FALSE(process_running(backend)) << "the backend lives on";

  press_key_in(*dialog, "Return");
  const auto status = shell.wait_for(exit_timeout);
  ASSERT_TRUE(status) << "closing the dialog did not end the program";
  EXPECT_EQ(status->code, startup_failure_status) << shell_log();
  EXPECT_EQ(read_file(data() / "input"), "quit\n") << "told to quit more than once";
}

struct NamespaceCase {
  const char* name;
  bool allowed;
};

void PrintTo(const NamespaceCase& c, std::ostream* os) {
  *os << c.name;
}

class UserNamespaces : public EngineFailure, public testing::WithParamInterface<NamespaceCase> {};

TEST_P(UserNamespaces, DecideWhetherThePageShowsOrTheUserIsToldWhy) {
  const auto& c = GetParam();
  // The helper needs a user namespace of its own, which a machine that refuses them to the tests
  // themselves does not give.
  if (const auto probe = run(std::string(QEL_NO_USER_NAMESPACES) + " true 2>&1");
      probe.status != 0) {
    GTEST_SKIP() << "no user namespace for the test's own set-up: " << probe.output;
  }
  // The helper keeps the ids that the program's copy and its folders are owned by.
  std::vector<std::string> argv = {QEL_NO_USER_NAMESPACES};
  if (c.allowed) argv.emplace_back("--allow");
  argv.push_back(install_with_backend(recording_backend).string());
  auto shell = start_command(argv, {});

  if (c.allowed) {
    ASSERT_TRUE(eventually([&] { return !read_file(data() / "served").empty(); }, wait_timeout))
        << "the backend's page was not shown\n"
        << shell_log();
    // It runs as it always does, and ends as it always does.
    ASSERT_EQ(::kill(shell.pid(), SIGTERM), 0);
    const auto status = shell.wait_for(wait_timeout);
    ASSERT_TRUE(status) << shell_log();
    EXPECT_EQ(status->signal, SIGTERM) << shell_log();
    return;
  }
  const auto dialog = find_dialog(main_window_title, window_timeout);
  ASSERT_TRUE(dialog) << shell_log();
  const std::string line = shell_log();
  EXPECT_NE(line.find("sandbox"), std::string::npos) << line;
  EXPECT_NE(line.find("user namespaces"), std::string::npos) << line;
  // Nothing was started that would have to be stopped: no backend, no window beside the dialog.
  EXPECT_FALSE(fs::exists(data() / "pid"));
  EXPECT_EQ(find_windows(main_window_title).size(), 1U);
  EXPECT_TRUE(shell.running()) << "the program did not wait for the user";
  press_key_in(*dialog, "Return");
  const auto status = shell.wait_for(exit_timeout);
  ASSERT_TRUE(status) << "closing the dialog did not end the program";
  EXPECT_EQ(status->code, startup_failure_status) << shell_log();
}

INSTANTIATE_TEST_SUITE_P(Sandbox, UserNamespaces,
                         testing::Values(NamespaceCase{"refused", false},
                                         NamespaceCase{"allowed", true}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace qel::test
