// The real program with real backends: the ready line brings the backend's page into the
// window, a backend that dies leaves the splash page in its stopped state, and a backend's
// environment is the program's own plus the variables the program gives it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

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

// A backend whose ready line names a port where nothing listens yet: its server starts there
// `listen_after_ms` after the line (never when negative). It keeps running either way.
std::string late_backend(int listen_after_ms) {
  return R"(
import http from 'node:http';
import net from 'node:net';
const listenAfter = )" +
         std::to_string(listen_after_ms) +
         R"(;
const probe = net.createServer();
probe.listen(0, '127.0.0.1', () => {
  const port = probe.address().port;
  probe.close(() => {
    process.stdout.write(`QEL_READY http://127.0.0.1:${port}/\n`);
    if (listenAfter < 0) return;
    setTimeout(() => http.createServer((request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end('<!doctype html><body style="margin:0;background:#2e7d32"></body>');
    }).listen(port, '127.0.0.1'), listenAfter);
  });
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
)";
}

struct LateCase {
  const char* name;
  int listen_after_ms;
  bool page_shown;  // else the stopped page
};

void PrintTo(const LateCase& c, std::ostream* os) {
  *os << c.name;
}

class LateBackend : public Backend, public testing::WithParamInterface<LateCase> {};

// A page that cannot be loaded yet is tried again for about two seconds: a server that starts
// meanwhile gets its page shown; one that never does leaves the stopped page, never a blank
// window or the engine's error page.
TEST_P(LateBackend, ItsPageIsTriedAgainThenTheStoppedPageShows) {
  const auto& c = GetParam();
  auto shell = start_shell_with_backend(late_backend(c.listen_after_ms));
  const auto id = find_window(main_window_title, window_timeout);
  ASSERT_TRUE(id) << shell_log();
  Image shot;
  if (c.page_shown) {
    EXPECT_TRUE(eventually(
        [&] {
          shot = screenshot(*id, artifact_dir() / "late-backend-page.png");
          return shot.count_near(backend_green, 8) > shot.width * shot.height * 9 / 10;
        },
        seconds(20), milliseconds(250)))
        << "the backend's page is not shown";
  } else {
    EXPECT_TRUE(stopped_page_shown(*id, "late-backend-stopped.png", shot))
        << "the stopped splash page is not shown";
    EXPECT_EQ(shot.count_near(backend_green, 8), 0);
  }
  EXPECT_TRUE(shell.running());
  EXPECT_EQ(read_file(backend_log()), "") << "the backend stopped";
}

INSTANTIATE_TEST_SUITE_P(ListeningLateOrNever, LateBackend,
                         testing::Values(LateCase{"Late", 500, true}, LateCase{"Never", -1, false}),
                         [](const auto& each) { return std::string(each.param.name); });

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

// A backend that, once the test has written the window's web process id into QEL_DATA_DIR/webpid,
// writes its ready line for `ready_path` and kills that process at a moment `plan` names:
// "ready <ms>" that long after the ready line; "post during" when a form's request comes, its
// answer following a moment later; "post after" a moment after answering it. Its pages are
// green, but for /form: a form that posts itself to /submit when it is clicked anywhere.
std::string renderer_killing_backend(const std::string& plan, const std::string& ready_path) {
  return R"(
import fs from 'node:fs';
import http from 'node:http';
const dir = process.env.QEL_DATA_DIR;
fs.mkdirSync(dir, { recursive: true });
const note = (text) => fs.appendFileSync(dir + '/events', text + '\n');
const [when, detail] = ')" +
         plan + R"('.split(' ');
const readyPath = ')" +
         ready_path + R"(';
const green = '<!doctype html><body style="margin:0;background:#2e7d32"></body>';
const form = '<!doctype html><body style="margin:0;background:#455a64">' +
  '<form method="post" action="/submit"><input type="hidden" name="rig" value="a">' +
  '<button style="position:fixed;inset:0;width:100%;height:100%;opacity:0"></button></form>' +
  '<script>onload = () => fetch("/form-shown")</script></body>';
let webPid = 0;
const kill = () => {
  try { process.kill(webPid, 'SIGKILL'); note('killed'); } catch (error) { note(`kill ${error.code}`); }
};
const answer = (request, response) => {
  // As a form's answer usually is: never taken from a cache.
  response.writeHead(200, { 'Content-Type': 'text/html', 'Cache-Control': 'no-store' });
  response.end(request.url === '/form' ? form : green);
};
let posted = false;
const server = http.createServer((request, response) => {
  note(`${request.method} ${request.url}`);
  request.resume();
  request.on('end', () => {
    const first = request.method === 'POST' && when === 'post' && !posted;
    if (request.method === 'POST') posted = true;
    if (first && detail === 'during') {
      kill();
      setTimeout(() => answer(request, response), 300);
      return;
    }
    answer(request, response);
    if (first) setTimeout(kill, 1000);
  });
});
server.listen(0, '127.0.0.1', () => {
  const base = `http://127.0.0.1:${server.address().port}`;
  const timer = setInterval(() => {
    try { webPid = Number(fs.readFileSync(dir + '/webpid', 'utf8')); } catch { return; }
    if (!webPid) return;
    clearInterval(timer);
    process.stdout.write(`QEL_READY ${base}${readyPath}\n`);
    if (when === 'ready') setTimeout(kill, Number(detail));
  }, 5);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
)";
}

class RendererEnd : public Backend {
 protected:
  [[nodiscard]] std::filesystem::path data() const { return home() / "data" / "ai.qel.desktop"; }

  // Hands the backend a process id (whole, by renaming) under `name`.
  void tell_backend(const std::string& name, pid_t pid) const {
    const auto partial = data() / (name + ".partial");
    std::ofstream(partial) << pid;
    std::filesystem::rename(partial, data() / name);
  }

  // The window's web process, once the splash page shows in window `id`.
  [[nodiscard]] std::optional<pid_t> web_process_after_splash(const std::string& id) const {
    std::optional<pid_t> web;
    const bool splash = eventually(
        [&] {
          const auto shot = screenshot(id, artifact_dir() / "renderer-splash.png");
          return shot.count_near(emblem_gold, 24) > 50 &&
                 (web = web_process_of(home())).has_value();
        },
        seconds(20), milliseconds(100));
    return splash ? web : std::nullopt;
  }

  [[nodiscard]] bool green_page_shown(const std::string& id, seconds within) const {
    return eventually(
        [&] {
          const auto shot = screenshot(id, artifact_dir() / "renderer-recovered.png");
          return shot.count_near(backend_green, 8) > shot.width * shot.height * 9 / 10;
        },
        within, milliseconds(250));
  }
};

class RendererEndAfterTheReadyLine : public RendererEnd, public testing::WithParamInterface<int> {};

// The renderer ends while the backend's first page is on its way in: the window comes back on
// that page, not on the splash page whose load committed last.
TEST_P(RendererEndAfterTheReadyLine, TheBackendsPageStillComes) {
  auto shell = start_shell_with_backend(
      renderer_killing_backend("ready " + std::to_string(GetParam()), "/"));
  const auto id = find_window(main_window_title, window_timeout);
  ASSERT_TRUE(id) << shell_log();
  const auto web = web_process_after_splash(*id);
  ASSERT_TRUE(web) << "no splash page with its web process\n" << shell_log();
  tell_backend("webpid", *web);
  ASSERT_TRUE(eventually([&] { return events().find("killed") != std::string::npos; }, seconds(10)))
      << events();
  EXPECT_TRUE(green_page_shown(*id, seconds(10))) << "still not the backend's page\n"
                                                  << events() << shell_log();
  EXPECT_TRUE(shell.running());
  EXPECT_EQ(read_file(backend_log()), "") << "the backend stopped";
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, RendererEndAfterTheReadyLine, testing::Values(0, 10, 30, 60),
                         [](const auto& test_case) {
                           return std::to_string(test_case.param) + "ms";
                         });

struct FormCase {
  const char* when;        // when the renderer goes: "during" the answer, or "after" it
  const char* comes_back;  // the request that brings a page back
  bool answer_shown;       // whether that page is the form's answer (green) or the form
};

void PrintTo(const FormCase& form_case, std::ostream* out) {
  *out << form_case.when;
}

class RendererEndWithAForm : public RendererEnd, public testing::WithParamInterface<FormCase> {};

// The renderer goes while a form's answer is on its way (the form comes back: its answer never
// arrived), or once the answer shows (the answer comes back by its address): never is the form
// sent a second time.
TEST_P(RendererEndWithAForm, ThePageComesBackWithoutSendingTheFormAgain) {
  const auto& form_case = GetParam();
  auto shell = start_shell_with_backend(
      renderer_killing_backend(std::string("post ") + form_case.when, "/form"));
  const auto id = find_window(main_window_title, window_timeout);
  ASSERT_TRUE(id) << shell_log();
  const auto web = web_process_after_splash(*id);
  ASSERT_TRUE(web) << shell_log();
  tell_backend("webpid", *web);
  ASSERT_TRUE(eventually([&] { return events().find("GET /form-shown") != std::string::npos; },
                         seconds(20)))
      << events() << shell_log();
  const auto g = geometry(*id);
  run("xdotool mousemove --sync " + std::to_string(g.x + g.width / 2) + " " +
      std::to_string(g.y + g.height / 2) + " click 1");
  ASSERT_TRUE(eventually([&] { return events().find("killed") != std::string::npos; }, seconds(20)))
      << events() << shell_log();
  const std::string back = std::string("killed\n") + form_case.comes_back + "\n";
  EXPECT_TRUE(eventually([&] { return events().find(back) != std::string::npos; }, seconds(10)))
      << events() << shell_log();
  if (form_case.answer_shown) {
    EXPECT_TRUE(green_page_shown(*id, seconds(10))) << events();
  }
  // Time for a second request, should one come.
  std::this_thread::sleep_for(seconds(1));
  const std::string seen = events();
  std::size_t posts = 0;
  for (auto at = seen.find("POST "); at != std::string::npos; at = seen.find("POST ", at + 1)) {
    ++posts;
  }
  EXPECT_EQ(posts, 1u) << seen;
}

INSTANTIATE_TEST_SUITE_P(Renderer, RendererEndWithAForm,
                         testing::Values(FormCase{"during", "GET /form", false},
                                         FormCase{"after", "GET /submit", true}),
                         [](const auto& test_case) { return std::string(test_case.param.when); });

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
