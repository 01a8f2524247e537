// The real program with real backends: the ready line brings the backend's page into the
// window, a backend that dies leaves the splash page in its stopped state, and a backend's
// environment is the program's own plus the variables the program gives it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "backend_environment.h"
#include "shell_fixture.h"

namespace qel::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Rgb backend_green{0x2e, 0x7d, 0x32};
constexpr seconds page_timeout{30};

// A backend that serves a green page, notes in QEL_DATA_DIR/events what happens in which
// order, and ends `stop_after_ms` after serving the page (never when negative).
std::string serving_backend(int stop_after_ms) {
  return R"(
import fs from 'node:fs';
import http from 'node:http';
const events = process.env.QEL_DATA_DIR + '/events';
fs.mkdirSync(process.env.QEL_DATA_DIR, { recursive: true });
const note = (text) => fs.appendFileSync(events, text + '\n');
const stopAfter = )" +
         std::to_string(stop_after_ms) +
         R"(;
const server = http.createServer((request, response) => {
  note(`${request.method} ${request.url}`);
  response.writeHead(200, { 'Content-Type': 'text/html' });
  response.end('<!doctype html><body style="margin:0;background:#2e7d32"></body>');
  if (request.url === '/' && stopAfter >= 0) setTimeout(() => process.exit(3), stopAfter);
});
server.listen(0, '127.0.0.1', () => {
  note('ready');
  process.stdout.write(`QEL_READY http://127.0.0.1:${server.address().port}/\n`);
});
// Ends with the shell, however the shell ends.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
)";
}

class Backend : public ShellTest {
 protected:
  [[nodiscard]] std::string events() const {
    return read_file(home() / "data" / "ai.qel.desktop" / "events");
  }

  // Waits for the splash page in its stopped state (the emblem and the stopped text) in
  // `window`; the last screenshot goes to `shot` and to the artifacts as `name`.
  [[nodiscard]] static bool stopped_page_shown(const std::string& window, const std::string& name,
                                               Image& shot) {
    return eventually(
        [&] {
          shot = screenshot(window, artifact_dir() / name);
          return shot.count_near(emblem_gold, 24) > 50 && shot.count_near(stopped_text, 40) > 100;
        },
        seconds(20), milliseconds(250));
  }
};

TEST_F(Backend, ItsServerGetsThePageRequestAfterTheReadyLineAndTheWindowShowsThePage) {
  auto shell = start_shell_with_backend(serving_backend(-1));
  const auto id = find_window(main_window_title, window_timeout);
  ASSERT_TRUE(id) << shell_log();
  ASSERT_TRUE(eventually(
      [&] {
        return events().find("GET / ") != std::string::npos ||
               events().find("GET /\n") != std::string::npos;
      },
      page_timeout))
      << events() << shell_log();
  EXPECT_EQ(events().rfind("ready\nGET /\n", 0), 0u) << events();
  Image shot;
  EXPECT_TRUE(eventually(
      [&] {
        shot = screenshot(*id, artifact_dir() / "backend-page.png");
        return shot.count_near(backend_green, 8) > shot.width * shot.height * 9 / 10;
      },
      seconds(20), milliseconds(250)))
      << "the backend's page is not shown";
}

TEST_F(Backend, WhenItDiesTheWindowShowsTheStoppedSplashPage) {
  auto shell = start_shell_with_backend(serving_backend(1500));
  const auto id = find_window(main_window_title, window_timeout);
  ASSERT_TRUE(id) << shell_log();
  ASSERT_TRUE(eventually([&] { return !read_file(backend_log()).empty(); }, page_timeout))
      << events() << shell_log();
  EXPECT_EQ(read_file(backend_log()), "[qel] the backend stopped: code: 3, signal: none\n");

  Image shot;
  ASSERT_TRUE(stopped_page_shown(*id, "stopped.png", shot))
      << "the stopped splash page is not shown";
  EXPECT_EQ(shot.count_near(backend_green, 8), 0);
  // The shell stays open on the stopped page; no new backend is started.
  EXPECT_TRUE(shell.running());
  EXPECT_EQ(events(), "ready\nGET /\n") << events();
}

// The web process of a shell whose home folder is `home`. WebKit starts it in a sandbox that
// leaves it no child of the program, but with the program's environment.
std::optional<pid_t> web_process_of(const std::filesystem::path& home) {
  const std::string home_entry = "HOME=" + home.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_file(entry.path() / "cmdline");
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    if (!program.ends_with("/WebKitWebProcess")) continue;
    const std::string environ = read_file(entry.path() / "environ");
    std::size_t start = 0;
    while (start < environ.size()) {
      const std::size_t end = std::min(environ.find('\0', start), environ.size());
      if (environ.compare(start, end - start, home_entry) == 0) return std::stoi(name);
      start = end + 1;
    }
  }
  return std::nullopt;
}

// A renderer that dies brings the page back once; a second death within a minute shows the
// stopped page, while the backend keeps running.
TEST_F(Backend, AWebProcessThatDiesBringsThePageBackThenTheStoppedPage) {
  auto shell = start_shell_with_backend(serving_backend(-1));
  const auto id = find_window(main_window_title, window_timeout);
  ASSERT_TRUE(id) << shell_log();
  const auto green_page_shown = [&] {
    return eventually(
        [&] {
          const auto shot = screenshot(*id, artifact_dir() / "renderer-page.png");
          return shot.count_near(backend_green, 8) > shot.width * shot.height * 9 / 10;
        },
        seconds(20), milliseconds(250));
  };
  ASSERT_TRUE(green_page_shown()) << events() << shell_log();

  const auto kill_web_process = [&] {
    std::optional<pid_t> web;
    EXPECT_TRUE(
        eventually([&] { return (web = web_process_of(home())).has_value(); }, seconds(10)));
    if (!web) return false;
    EXPECT_EQ(::kill(*web, SIGKILL), 0);
    // Loading a page again starts a new web process; nothing else would.
    return eventually(
        [&] {
          const auto now = web_process_of(home());
          return now.has_value() && now != web;
        },
        seconds(10));
  };
  ASSERT_TRUE(kill_web_process()) << "no new web process";
  // The page is back (WebKit may take it from its cache rather than ask the backend again).
  ASSERT_TRUE(green_page_shown()) << "the page did not come back";

  ASSERT_TRUE(kill_web_process());
  Image shot;
  EXPECT_TRUE(stopped_page_shown(*id, "renderer-stopped.png", shot))
      << "the stopped splash page is not shown";
  EXPECT_TRUE(shell.running());
  EXPECT_EQ(read_file(backend_log()), "") << "the backend stopped";
}

// The backend gets exactly the environment the program was started with, plus its six
// variables: nothing the window shell set for itself (on a machine without a GPU render node,
// the GTK renderer it picks) reaches it.
TEST_F(Backend, ItsEnvironmentIsTheProgramsOwnPlusItsSixVariables) {
  auto shell = start_shell_with_backend(environment_backend, environment_test_options());
  const auto written = home() / "data" / "ai.qel.desktop" / "environment";
  ASSERT_TRUE(eventually([&] { return !read_file(written).empty(); }, page_timeout)) << shell_log();
  expect_program_environment_plus_backend_variables(read_file(written));
}

}  // namespace
}  // namespace qel::test
