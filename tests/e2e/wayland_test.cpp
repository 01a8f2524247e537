// The real program as a native Wayland client on GNOME's compositor, mutter, running headless
// (scripts/with-desktop with QEL_DESKTOP=wayland). Wayland shows no client another one's
// windows, so the program is watched from the inside: the test backend's page reports its size,
// whether it has the focus and each focus change to the backend, which writes them down.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "shell_fixture.h"

namespace qel::test {
namespace {

using std::chrono::seconds;

constexpr seconds report_timeout{40};
constexpr std::string_view content_size = "1360x880";

// Writes each report of its page (POST /report) as a line of QEL_DATA_DIR/reports.
constexpr std::string_view reporting_backend = R"(
import fs from 'node:fs';
import http from 'node:http';
const reports = process.env.QEL_DATA_DIR + '/reports';
fs.mkdirSync(process.env.QEL_DATA_DIR, { recursive: true });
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
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
)";

bool on_wayland() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* backend = std::getenv("GDK_BACKEND");
  return display != nullptr && *display != '\0' && backend != nullptr &&
         std::string_view(backend) == "wayland";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The program installed in the test's folder with the reporting backend (ShellTest's set-up,
// but on a Wayland desktop, where the X11 tools that ShellTest's checks use see nothing).
class Wayland : public ShellTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(on_wayland()) << "run under QEL_DESKTOP=wayland scripts/with-desktop";
  }

  std::vector<std::string> reports() const {
    return lines_of(read_file(home() / "data" / "ai.qel.desktop" / "reports"));
  }

  // Waits for a report that starts with `prefix`.
  bool wait_report(std::string_view prefix) const {
    return eventually(
        [&] {
          return std::ranges::any_of(reports(),
                                     [&](const std::string& r) { return r.starts_with(prefix); });
        },
        report_timeout);
  }
};

// The window's content (the web view, without the title bar GTK draws) is 1360 x 880, and the
// backend's page loads in it with the focus.
TEST_F(Wayland, TheContentIs1360By880AndTheBackendsPageLoadsFocused) {
  Process shell = start_shell_with_backend(reporting_backend);
  ASSERT_TRUE(wait_report("size ")) << shell_log();
  EXPECT_EQ(reports().front(), "size " + std::string(content_size) + " focus true") << shell_log();
}

}  // namespace
}  // namespace qel::test
