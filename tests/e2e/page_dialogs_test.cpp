// The page's own dialogs in the real window: closing with unsaved work asks the product's
// question (Stay keeps the window and the backend, Leave ends as a close does, a signal ends
// without an answer), and alert shows as a native dialog titled with the product's name
// while the backend's ready line still takes effect.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "shell_fixture.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

constexpr Rgb work_green{0x2e, 0x7d, 0x32};
constexpr Rgb next_blue{0x15, 0x65, 0xc0};
constexpr auto wait_timeout = 20s;

// Pages: /work, whose first click arms a beforeunload handler (a page with unsaved work); /alert,
// whose click shows an alert; /next, blue. The ready line names `first`; the file "next" in the
// data folder makes the backend send the window to /next. It notes requests and "quit".
std::string dialog_backend(const std::string& first) {
  return R"(
import fs from 'node:fs';
import http from 'node:http';
const dir = process.env.QEL_DATA_DIR;
fs.mkdirSync(dir, { recursive: true });
const note = (text) => fs.appendFileSync(dir + '/events', text + '\n');
const page = (colour, script) => `<!doctype html><body style="margin:0;height:100vh;background:${colour}">` +
  `<script>${script}</script></body>`;
const pages = {
  '/work': page('#2e7d32', `addEventListener('click', () => {
    addEventListener('beforeunload', (event) => { event.preventDefault(); event.returnValue = ''; });
    fetch('/clicked');
  }, { once: true });`),
  '/alert': page('#2e7d32', `addEventListener('click', () => {
    fetch('/alerting').then(() => { alert('Saved to your library'); fetch('/alerted'); });
  }, { once: true });`),
  '/next': page('#1565c0', ''),
};
const server = http.createServer((request, response) => {
  note(`GET ${request.url}`);
  response.writeHead(200, { 'Content-Type': 'text/html' });
  response.end(pages[request.url] ?? '');
});
server.listen(0, '127.0.0.1', () => {
  const base = `http://127.0.0.1:${server.address().port}`;
  process.stdout.write(`QEL_READY ${base})" +
         first + R"(\n`);
  const timer = setInterval(() => {
    if (!fs.existsSync(dir + '/next')) return;
    clearInterval(timer);
    process.stdout.write(`QEL_READY ${base}/next\n`);
  }, 20);
});
process.stdin.on('data', (data) => { if (String(data).includes('quit')) note('quit'); });
process.stdin.on('end', () => process.exit(0));
)";
}

class PageDialogs : public ShellTest {
 protected:
  [[nodiscard]] std::string events() const {
    return read_file(home() / "data" / "ai.qel.desktop" / "events");
  }
  [[nodiscard]] bool noted(const std::string& line) const {
    return events().find(line + "\n") != std::string::npos;
  }
  [[nodiscard]] static bool shows(const std::string& window, Rgb colour, const std::string& name) {
    return eventually(
        [&] {
          const auto shot = screenshot(window, artifact_dir() / name);
          return shot.count_near(colour, 8) > shot.width * shot.height * 8 / 10;
        },
        wait_timeout, 250ms);
  }
  // Clicks the middle of `window` as a user would.
  static void click(const std::string& window) {
    const auto g = geometry(window);
    run("xdotool mousemove --sync " + std::to_string(g.x + g.width / 2) + " " +
        std::to_string(g.y + g.height / 2) + " click 1");
  }
  // The program's dialog titled with the product's name, other than its main window.
  [[nodiscard]] static std::optional<std::string> product_dialog() {
    return find_dialog(main_window_title, wait_timeout);
  }

  // The program shows /work, clicked once: the page has unsaved work.
  [[nodiscard]] std::optional<std::string> window_with_unsaved_work() {
    const auto id = find_window(main_window_title, window_timeout);
    if (!id || !shows(*id, work_green, "dialogs-work.png")) return std::nullopt;
    click(*id);
    if (!eventually([&] { return noted("GET /clicked"); }, wait_timeout)) return std::nullopt;
    return id;
  }
};

TEST_F(PageDialogs, ClosingWithUnsavedWorkAsksStayKeepsRunningLeaveEndsAfterQuit) {
  auto shell = start_shell_with_backend(dialog_backend("/work"));
  const auto id = window_with_unsaved_work();
  ASSERT_TRUE(id) << events() << shell_log();

  run("wmctrl -i -c " + *id);
  auto question = product_dialog();
  ASSERT_TRUE(question) << "no question on close\n" << shell_log();
  (void)screenshot(*question, artifact_dir() / "dialogs-leave-question.png");
  press_key_in(*question, "Escape");
  ASSERT_TRUE(eventually([&] { return find_dialog(main_window_title, 0ms) == std::nullopt; },
                         wait_timeout));
  // Longer than the program waits for a page that does not answer.
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(shell.running()) << "Stay ended the program";
  EXPECT_TRUE(find_window(main_window_title, 0ms)) << "Stay closed the window";
  EXPECT_FALSE(noted("quit")) << events();

  run("wmctrl -i -c " + *id);
  question = product_dialog();
  ASSERT_TRUE(question) << "no question on the second close\n" << shell_log();
  press_key_in(*question, "Return");
  const auto status = shell.wait_for(exit_timeout);
  ASSERT_TRUE(status) << "Leave did not end the program";
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(noted("quit")) << events();
}

// A logout (SIGTERM) while the question is open ends the program as a signal does, without
// waiting for an answer.
TEST_F(PageDialogs, ASignalWhileTheQuestionIsOpenEndsWithoutAnAnswer) {
  auto shell = start_shell_with_backend(dialog_backend("/work"));
  const auto id = window_with_unsaved_work();
  ASSERT_TRUE(id) << events() << shell_log();
  run("wmctrl -i -c " + *id);
  ASSERT_TRUE(product_dialog()) << shell_log();
  ASSERT_EQ(::kill(shell.pid(), SIGTERM), 0);
  const auto status = shell.wait_for(exit_timeout);
  ASSERT_TRUE(status) << "the signal did not end the program";
  EXPECT_EQ(status->signal, std::optional<int>(SIGTERM));
  EXPECT_TRUE(noted("quit")) << events();
}

TEST_F(PageDialogs, AnAlertIsTheProductsDialogAndTheReadyLineStillTakesEffect) {
  auto shell = start_shell_with_backend(dialog_backend("/alert"));
  const auto id = find_window(main_window_title, window_timeout);
  ASSERT_TRUE(id) << shell_log();
  ASSERT_TRUE(shows(*id, work_green, "dialogs-alert-page.png")) << events();
  click(*id);
  const auto alert = product_dialog();
  ASSERT_TRUE(alert) << "no dialog titled " << main_window_title << "\n" << events();
  (void)screenshot(*alert, artifact_dir() / "dialogs-alert.png");
  // The backend moves the window on while the dialog is open: the page is held by its script
  // until the user answers, and then the window goes where the backend said.
  std::ofstream(home() / "data" / "ai.qel.desktop" / "next") << "";
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(find_dialog(main_window_title, 0ms)) << "the dialog went by itself";
  press_key_in(*alert, "Return");
  EXPECT_TRUE(eventually([&] { return noted("GET /alerted"); }, wait_timeout)) << events();
  EXPECT_TRUE(shows(*id, next_blue, "dialogs-next.png")) << events();
  EXPECT_TRUE(noted("GET /next")) << events();
  EXPECT_TRUE(shell.running());
}

}  // namespace
}  // namespace qel::test
