// The real program with real backends: the ready line brings the backend's page into the
// window, a backend that dies leaves the splash page in its stopped state, and a backend's
// environment is the program's own plus the variables the program gives it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <map>
#include <sstream>
#include <string>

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
  ASSERT_TRUE(eventually(
      [&] {
        shot = screenshot(*id, artifact_dir() / "stopped.png");
        return shot.count_near(emblem_gold, 24) > 50 && shot.count_near(stopped_text, 40) > 100;
      },
      seconds(20), milliseconds(250)))
      << "the stopped splash page is not shown";
  EXPECT_EQ(shot.count_near(backend_green, 8), 0);
  // The shell stays open on the stopped page; no new backend is started.
  EXPECT_TRUE(shell.running());
  EXPECT_EQ(events(), "ready\nGET /\n") << events();
}

// A backend that writes its environment, NAME=value entries each ending in a NUL byte, to
// QEL_DATA_DIR/environment, and waits for its end.
constexpr std::string_view environment_backend = R"(
import fs from 'node:fs';
fs.mkdirSync(process.env.QEL_DATA_DIR, { recursive: true });
const lines = Object.entries(process.env).map(([name, value]) => `${name}=${value}`);
fs.writeFileSync(process.env.QEL_DATA_DIR + '/environment.tmp', lines.map((l) => l + '\0').join(''));
fs.renameSync(process.env.QEL_DATA_DIR + '/environment.tmp', process.env.QEL_DATA_DIR + '/environment');
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
)";

// What the program adds for its backend.
constexpr std::array<std::string_view, 6> backend_variables = {
    "QEL_APP_DIR", "QEL_DATA_DIR", "QEL_SITE", "QEL_SIGNIN_SITE", "QEL_VERSION", "QEL_PLATFORM"};

std::map<std::string, std::string> parse_environment(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream entries(text);
  for (std::string line; std::getline(entries, line, '\0');) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) out[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return out;
}

// The backend gets exactly the environment the program was started with, plus its six
// variables: nothing the window shell set for itself (on a machine without a GPU render node,
// the GTK renderer it picks) reaches it.
TEST_F(Backend, ItsEnvironmentIsTheProgramsOwnPlusItsSixVariables) {
  SpawnOptions options;
  options.unset_env.emplace_back("GSK_RENDERER");  // the program makes its own choice
  options.env["QEL_TEST_MARKER"] = "passed on";
  auto shell = start_shell_with_backend(environment_backend, options);
  const auto written = home() / "data" / "ai.qel.desktop" / "environment";
  ASSERT_TRUE(eventually([&] { return !read_file(written).empty(); }, page_timeout)) << shell_log();
  auto received = parse_environment(read_file(written));

  // The program's environment as the fixture starts it: the test's own with the options applied.
  std::map<std::string, std::string> expected;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) expected[text.substr(0, equals)] = text.substr(equals + 1);
  }
  expected.erase("GSK_RENDERER");
  expected["QEL_TEST_MARKER"] = "passed on";
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    ASSERT_TRUE(received.contains(name)) << name;
    expected[name] = received[name];  // the fixture's own folders, checked by its other tests
  }
  for (const auto name : backend_variables) {
    const auto found = received.find(std::string(name));
    ASSERT_NE(found, received.end()) << name;
    EXPECT_FALSE(found->second.empty()) << name;
    received.erase(found);
  }
  EXPECT_EQ(received, expected);
  EXPECT_FALSE(received.contains("GSK_RENDERER"));
}

}  // namespace
}  // namespace qel::test
