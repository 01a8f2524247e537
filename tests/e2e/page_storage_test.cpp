// What the backend's page stores stays with the user: a persistent cookie (a sign-in) and
// localStorage are there again after a restart, and they live in the web view's profile, apart
// from the backend's data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "shell_fixture.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto wait_timeout = 30s;

// Serves a page that reports what it finds stored (its cookies and one localStorage item), then
// signs in (a response sets a cookie that lasts a year), stores the item and reports "done".
// Reports go to QEL_DATA_DIR/reports. localStorage belongs to an origin, port included, so the
// backend serves on the port of its first start again (kept in QEL_DATA_DIR/port).
constexpr std::string_view storing_backend = R"(
import fs from 'node:fs';
import http from 'node:http';
const dir = process.env.QEL_DATA_DIR;
fs.mkdirSync(dir, { recursive: true });
const page = `<!doctype html><body><script>
const report = (what) => fetch('/report?' + new URLSearchParams(what));
(async () => {
  await report({ cookie: document.cookie, stored: localStorage.getItem('setting') ?? '' });
  await fetch('/signin');
  localStorage.setItem('setting', 'kept');
  await report({ done: '1' });
})();
</script></body>`;
const server = http.createServer((request, response) => {
  if (request.url.startsWith('/report?')) {
    fs.appendFileSync(dir + '/reports', request.url.slice('/report?'.length) + '\n');
  }
  const headers = { 'Content-Type': 'text/html' };
  if (request.url === '/signin') headers['Set-Cookie'] = 'signin=yes; Max-Age=31536000; Path=/';
  response.writeHead(200, headers);
  response.end(request.url === '/' ? page : '');
});
const portFile = dir + '/port';
const port = fs.existsSync(portFile) ? Number(fs.readFileSync(portFile, 'utf8')) : 0;
server.listen(port, '127.0.0.1', () => {
  fs.writeFileSync(portFile, String(server.address().port));
  process.stdout.write(`QEL_READY http://127.0.0.1:${server.address().port}/\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
)";

class PageStorage : public ShellTest {
 protected:
  [[nodiscard]] fs::path backend_data() const { return home() / "data" / "ai.qel.desktop"; }
  [[nodiscard]] std::string reports() const { return read_file(backend_data() / "reports"); }

  // Starts the program, waits until its page has reported `expected` and then "done", and
  // closes its window as the user does.
  void run_once(const std::string& expected) {
    const auto before = reports();
    auto shell = start_shell_with_backend(storing_backend);
    ASSERT_TRUE(find_window(main_window_title, window_timeout)) << shell_log();
    ASSERT_TRUE(eventually(
        [&] {
          const auto now = reports();
          return now.size() > before.size() && now.ends_with("done=1\n");
        },
        wait_timeout))
        << reports() << shell_log();
    EXPECT_EQ(reports().substr(before.size()), expected + "\ndone=1\n");
    run("wmctrl -c '" + main_window_title + "'");
    ASSERT_TRUE(shell.wait_for(wait_timeout)) << "the program did not end";
  }
};

TEST_F(PageStorage, ASignInCookieAndLocalStorageAreKeptAcrossARestartInTheViewsOwnProfile) {
  ASSERT_NO_FATAL_FAILURE(run_once("cookie=&stored="));
  ASSERT_NO_FATAL_FAILURE(run_once("cookie=signin%3Dyes&stored=kept"));

  // The backend's data folder holds what the backend and the program's logs put there, nothing
  // of the web view's.
  std::set<std::string> entries;
  for (const auto& entry : fs::directory_iterator(backend_data())) {
    entries.insert(entry.path().filename().string());
  }
  EXPECT_EQ(entries, (std::set<std::string>{"logs", "port", "reports"}));
  EXPECT_TRUE(fs::is_regular_file(home() / "data" / "ai.qel.desktop-webview" / "cookies.sqlite"));
}

}  // namespace
}  // namespace qel::test
