// The real program as a native Wayland client on GNOME's compositor, mutter, running headless
// (scripts/with-desktop with QEL_DESKTOP=wayland). Wayland shows no client another one's
// windows, so the program is watched from the inside: the test backend's page reports its size,
// whether it has the focus and each focus change to the backend, which writes them down. The
// person at the desktop is desktop_user.cpp: it gives the seat a keyboard, keeps a window of its
// own, presses keys and asks for activation tokens as a launcher does.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backend_environment.h"
#include "config/config.h"
#include "desktop_user.h"
#include "shell_fixture.h"

namespace qel::test {
namespace {

using std::chrono::seconds;

constexpr seconds report_timeout{40};
constexpr const char* activation_token_variable = "XDG_ACTIVATION_TOKEN";
// How long the desktop is given to act on a focus request it is expected to refuse.
constexpr std::chrono::milliseconds refusal_settle{2'000};
constexpr std::string_view content_size = "1360x880";
constexpr int min_width = 960;
constexpr int min_height = 640;

// Shortcuts of mutter's own (GNOME's defaults), as evdev key codes for wayland_user.
constexpr std::string_view close_window = "keys 56+62";  // Alt+F4
constexpr std::string_view begin_resize = "keys 56+66";  // Alt+F8, then arrows, then Return
constexpr std::string_view key_left = "keys 105";
constexpr std::string_view key_right = "keys 106";
constexpr std::string_view key_up = "keys 103";
constexpr std::string_view key_down = "keys 108";
constexpr std::string_view key_return = "keys 28";
// Keyboard resizing moves an edge 10 pixels a press; mutter drops some presses (one that comes
// too soon after the last resize), so an edge gets presses until it reaches the minimum, within
// this bound (far more than the 40 the width needs).
constexpr int shrink_presses = 80;
// How long a press may take to reach the page as a new size, and how many more presses at the
// minimum must change nothing.
constexpr std::chrono::milliseconds resize_settle{1'000};
constexpr int presses_at_minimum = 3;
// The page's size reports: "size WxH focus true|false".
constexpr std::string_view size_report = "size ";

// The content's width and height in a size report.
std::pair<int, int> size_of(std::string_view report) {
  std::pair<int, int> size{0, 0};
  report.remove_prefix(size_report.size());
  const auto x = report.find('x');
  const char* first = std::to_address(report.begin());
  std::from_chars(first, first + x, size.first);
  std::from_chars(first + x + 1, first + report.size(), size.second);
  return size;
}

// Writes each report of its page (POST /report) as a line of QEL_DATA_DIR/reports and its input
// to QEL_DATA_DIR/input; ends on "quit" or at the end of its input (the program is gone).
constexpr std::string_view reporting_backend = R"(
import fs from 'node:fs';
import http from 'node:http';
const reports = process.env.QEL_DATA_DIR + '/reports';
fs.mkdirSync(process.env.QEL_DATA_DIR, { recursive: true });
fs.writeFileSync(process.env.QEL_DATA_DIR + '/input', '');
process.stdin.on('data', (chunk) => {
  fs.appendFileSync(process.env.QEL_DATA_DIR + '/input', chunk);
  if (String(chunk).includes('quit')) process.exit(0);
});
process.stdin.on('end', () => process.exit(0));
const page = `<!doctype html><body style="margin:0;background:#2e7d32"><script>
const report = (what) => fetch('/report', { method: 'POST', body: what });
const state = () => report('size ' + innerWidth + 'x' + innerHeight + ' focus ' + document.hasFocus());
addEventListener('resize', state);
addEventListener('focus', () => report('focus'));
addEventListener('blur', () => report('blur'));
state();
</script></body>`;
const server = http.createServer((request, response) => {
  if (request.method === 'POST') {
    let body = '';
    request.on('data', (piece) => (body += piece));
    request.on('end', () => { fs.appendFileSync(reports, body + '\n'); response.end(); });
    return;
  }
  response.writeHead(200, { 'Content-Type': 'text/html' });
  response.end(page);
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`QEL_READY http://127.0.0.1:${server.address().port}/\n`);
});
)";

// The program installed in the test's folder with a backend of the test's own (ShellTest's
// set-up, but on a Wayland desktop, where the X11 tools that ShellTest's checks use see
// nothing), and the person at the desktop.
class Wayland : public ShellTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(on_wayland()) << "run under QEL_DESKTOP=wayland scripts/with-desktop";
    user_.emplace(home());
    ASSERT_TRUE(user_->ready()) << user_->log();
  }

  std::filesystem::path reports_file() const {
    return home() / "data" / "ai.qel.desktop" / "reports";
  }
  std::vector<std::string> reports() const { return lines_of(read_file(reports_file())); }

  // Waits for a report that starts with `prefix`, after the first `after` reports.
  bool wait_report(std::string_view prefix, std::size_t after = 0) const {
    return wait_for_line(reports_file(), prefix, after, report_timeout).has_value();
  }

  const DesktopUser& user() const { return *user_; }

 private:
  std::optional<DesktopUser> user_;
};

// The window's content (the web view, without the title bar GTK draws) is 1360 x 880, and the
// backend's page loads in it with the focus.
TEST_F(Wayland, TheContentIs1360By880AndTheBackendsPageLoadsFocused) {
  Process shell = start_shell_with_backend(reporting_backend);
  ASSERT_TRUE(wait_report("size ")) << shell_log();
  EXPECT_EQ(reports().front(), "size " + std::string(content_size) + " focus true") << shell_log();
}

// The window's app id is the program's identifier, the name of its desktop entry, through which
// the desktop finds its name and icon. The client's own protocol log (WAYLAND_DEBUG) shows what
// it told the compositor.
TEST_F(Wayland, TheWindowsAppIdNamesTheDesktopEntry) {
  SpawnOptions options;
  options.env["WAYLAND_DEBUG"] = "client";
  Process shell = start_shell_with_backend(reporting_backend, options);
  ASSERT_TRUE(wait_report("size ")) << shell_log();
  const std::string app_id = "set_app_id(\"" + std::string(config::identifier) + "\")";
  EXPECT_NE(shell_log().find(app_id), std::string::npos) << "no " << app_id;
}

// GNOME gives the focus to a later start's window only with a launcher's activation token: with
// the user's window in front, a later start without one leaves the focus where it is, and one
// with a token from the focused launcher brings the program's window forward. Both later starts
// end with status 0.
TEST_F(Wayland, ALaterStartTakesTheFocusWithTheLaunchersActivationTokenOnly) {
  Process shell = start_shell_with_backend(reporting_backend);
  ASSERT_TRUE(wait_report("size ")) << shell_log();
  user().send("show");
  ASSERT_TRUE(user().wait_line("focused")) << user().log();
  ASSERT_TRUE(wait_report("blur")) << testing::PrintToString(reports());

  const auto without = start_later(installed_exe(), activation_token_variable, "");
  ASSERT_TRUE(without.has_value()) << later_log();
  EXPECT_EQ(without->code, 0) << later_log();
  std::this_thread::sleep_for(refusal_settle);
  EXPECT_EQ(reports().back(), "blur") << "the focus moved without a token";
  EXPECT_EQ(std::ranges::count(user().lines(), "unfocused"), 0) << user().log();

  const std::string token = user().activation_token();
  ASSERT_FALSE(token.empty()) << user().log();
  const auto before = reports().size();
  const auto with = start_later(installed_exe(), activation_token_variable, token);
  ASSERT_TRUE(with.has_value()) << later_log();
  EXPECT_EQ(with->code, 0) << later_log();
  EXPECT_TRUE(wait_report("focus", before)) << testing::PrintToString(reports());
  EXPECT_TRUE(user().wait_line("unfocused")) << user().log();
  EXPECT_TRUE(shell.running());
}

// The user cannot make the window's content smaller than 960 x 640: mutter's keyboard resizing
// asks for far less, and every size the page sees stays within the minimum.
TEST_F(Wayland, TheContentCannotShrinkBelow960By640) {
  Process shell = start_shell_with_backend(reporting_backend);
  ASSERT_TRUE(wait_report("size ")) << shell_log();
  const auto latest_size = [&] {
    std::pair<int, int> size{0, 0};
    for (const auto& report : reports()) {
      if (report.starts_with(size_report)) size = size_of(report);
    }
    return size;
  };
  // The first arrow picks the edge to move (the right one, then the bottom one); each further
  // press waits for the page's new size, since mutter drops one that comes too soon. At the
  // minimum, a few more presses must change nothing.
  const auto shrink = [&](std::string_view pick, std::string_view toward, auto dimension,
                          int minimum) {
    user().press({pick});
    int at_minimum = 0;
    for (int i = 0; i < shrink_presses && at_minimum < presses_at_minimum; ++i) {
      const auto before = reports().size();
      user().press({toward});
      (void)eventually([&] { return reports().size() > before; }, resize_settle);
      if (dimension(latest_size()) <= minimum) ++at_minimum;
    }
  };
  user().press({begin_resize});
  shrink(
      key_right, key_left, [](std::pair<int, int> size) { return size.first; }, min_width);
  shrink(
      key_down, key_up, [](std::pair<int, int> size) { return size.second; }, min_height);
  user().press({key_return});
  EXPECT_TRUE(wait_report("size " + std::to_string(min_width) + "x" + std::to_string(min_height)))
      << testing::PrintToString(reports());
  for (const auto& report : reports()) {
    if (!report.starts_with(size_report)) continue;
    const auto [width, height] = size_of(report);
    EXPECT_GE(width, min_width) << report;
    EXPECT_GE(height, min_height) << report;
  }
}

// Closing the window (Alt+F4, mutter's shortcut) tells the backend "quit" and ends the program
// with status 0.
TEST_F(Wayland, ClosingTheWindowEndsTheProgramWithStatus0AfterQuit) {
  Process shell = start_shell_with_backend(reporting_backend);
  ASSERT_TRUE(wait_report("size ")) << shell_log();
  user().press({close_window});
  const auto status = shell.wait_for(report_timeout);
  ASSERT_TRUE(status.has_value()) << "still running after the window was closed\n" << shell_log();
  EXPECT_EQ(status->code, 0) << shell_log();
  EXPECT_EQ(read_file(home() / "data" / "ai.qel.desktop" / "input"), "quit\n");
}

// The backend's environment on Wayland, too, is the program's own plus its six variables.
TEST_F(Wayland, TheBackendsEnvironmentIsTheProgramsOwnPlusItsSixVariables) {
  Process shell = start_shell_with_backend(environment_backend, environment_test_options());
  const auto written = home() / "data" / "ai.qel.desktop" / "environment";
  ASSERT_TRUE(eventually([&] { return !read_file(written).empty(); }, report_timeout))
      << shell_log();
  expect_program_environment_plus_backend_variables(read_file(written));
}

}  // namespace
}  // namespace qel::test
