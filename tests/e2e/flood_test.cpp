// A backend that writes its protocol lines as fast as it can: ready lines with local addresses,
// ready lines with outside addresses, focus lines. The window process's memory stays flat, the
// page of the last ready line is the one shown, outside addresses reach the browser only as
// often as a user could follow, and closing the window stays prompt while the flood goes on.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/core/hand_over_limit.h"
#include "shell_fixture.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr Rgb last_green{0x2e, 0x7d, 0x32};
constexpr auto flood_length = 5s;
constexpr auto wait_timeout = 60s;
// Bounds with room to spare: a flood that queued its requests grew the window process by hundreds
// of MiB within these seconds and kept the window open for many seconds after the close; one that
// started a load for every ready line grew it by about 140 MiB (this test's build, 15 cores),
// against about 25 MiB with one load at a time.
constexpr long rss_growth_bound_kib = 64L * 1024;
constexpr auto close_bound = 8s;

// Serves a slate start page, red pages for the flood's own addresses and a green last page.
// When the file "go" appears it floods for `flood_ms` with lines of the given kind, then writes
// the ready line of the last page; when "again" appears it floods until it is ended.
std::string flooding_backend(const std::string& kind) {
  return R"(
import fs from 'node:fs';
import http from 'node:http';
const dir = process.env.QEL_DATA_DIR;
fs.mkdirSync(dir, { recursive: true });
const note = (text) => fs.appendFileSync(dir + '/events', text + '\n');
const kind = ')" +
         kind + R"(';
const floodMs = )" +
         std::to_string(std::chrono::milliseconds(flood_length).count()) + R"(;
const colours = { '/': '#455a64', '/last': '#2e7d32' };
const server = http.createServer((request, response) => {
  if (request.url in colours) note(`GET ${request.url}`);
  response.writeHead(200, { 'Content-Type': 'text/html' });
  response.end(`<!doctype html><body style="margin:0;background:${colours[request.url] ?? '#c62828'}"></body>`);
});
// Blocking writes on the pipe as the shell left it (process.stdout would queue them in memory
// here instead), so the flood goes exactly as fast as the shell reads; it ends with the shell.
const write = (text) => {
  try { fs.writeSync(1, text); } catch { process.exit(0); }
};
server.listen(0, '127.0.0.1', () => {
  const base = `http://127.0.0.1:${server.address().port}`;
  write(`QEL_READY ${base}/\n`);
  const line = (i) => kind === 'local' ? `QEL_READY ${base}/flood/${i}\n`
    : kind === 'outside' ? `QEL_READY http://outside.example/${i % 2 ? 'same' : i}\n`
    : 'QEL_FOCUS\n';
  let i = 0;
  const flood = (until, then) => {
    let chunk = '';
    for (let k = 0; k < 1000; ++k) chunk += line(i++);
    write(chunk);
    if (Date.now() < until) setImmediate(() => flood(until, then)); else then();
  };
  const when = (name, then) => {
    const timer = setInterval(() => {
      if (fs.existsSync(dir + '/' + name)) { clearInterval(timer); then(); }
    }, 20);
  };
  when('go', () => flood(Date.now() + floodMs, () => {
    note(`flooded ${i}`);
    write(`QEL_READY ${base}/last\n`);
    when('again', () => { note('flooding again'); flood(Infinity, () => {}); });
  }));
});
)";
}

// The resident set of a process, in KiB.
long rss_kib(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(line.find_first_of("0123456789")));
  }
  return 0;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Flood : public ShellTest, public testing::WithParamInterface<const char*> {
 protected:
  [[nodiscard]] fs::path data() const { return home() / "data" / "ai.qel.desktop"; }
  [[nodiscard]] std::string events() const { return read_file(data() / "events"); }
  [[nodiscard]] bool noted(const std::string& text) const {
    return events().find(text) != std::string::npos;
  }
  void touch(const std::string& name) const { std::ofstream(data() / name) << ""; }
};

TEST_P(Flood, MemoryStaysFlatTheLastPageIsShownAndClosingStaysPrompt) {
  const std::string kind = GetParam();
  register_browser();
  auto shell = start_shell_with_backend(flooding_backend(kind));
  const auto id = find_window(main_window_title, window_timeout);
  ASSERT_TRUE(id) << shell_log();
  ASSERT_TRUE(eventually([&] { return noted("GET /\n"); }, wait_timeout)) << shell_log();
  // Let the start page settle before taking the window process's measure.
  std::this_thread::sleep_for(2s);
  const long before = rss_kib(shell.pid());
  ASSERT_GT(before, 0);

  long most = before;
  const auto began = std::chrono::steady_clock::now();
  touch("go");
  ASSERT_TRUE(eventually(
      [&] {
        most = std::max(most, rss_kib(shell.pid()));
        return noted("flooded");
      },
      wait_timeout, 100ms))
      << events() << shell_log();
  const auto flooded = std::chrono::steady_clock::now() - began;

  Image shot;
  EXPECT_TRUE(eventually(
      [&] {
        most = std::max(most, rss_kib(shell.pid()));
        shot = screenshot(*id, artifact_dir() / ("flood-" + kind + ".png"));
        return shot.count_near(last_green, 8) > shot.width * shot.height * 9 / 10;
      },
      wait_timeout, 250ms))
      << "the last ready line's page is not shown\n"
      << events();
  EXPECT_TRUE(noted("GET /last\n")) << events();
  EXPECT_LE(most - before, rss_growth_bound_kib) << "from " << before << " KiB to " << most;

  // Outside addresses: each refused and handed to the browser, within the limits.
  const auto opened = lines_of(opened_log());
  if (kind == "outside") {
    // Whole windows the flood lasted, and the ones it began and ended in.
    const auto windows = static_cast<std::size_t>(flooded / kit::core::hand_over_window) + 2;
    EXPECT_FALSE(opened.empty());
    EXPECT_LE(opened.size(), windows * kit::core::max_hand_overs_per_window)
        << opened.size() << " browser starts in " << flooded / 1ms << " ms";
    EXPECT_LE(static_cast<std::size_t>(std::ranges::count(opened, "http://outside.example/same")),
              windows);
  } else {
    EXPECT_EQ(opened, std::vector<std::string>{});
  }

  // Closing while the backend floods again.
  touch("again");
  ASSERT_TRUE(eventually([&] { return noted("flooding again"); }, wait_timeout));
  std::this_thread::sleep_for(1s);
  const auto closing = std::chrono::steady_clock::now();
  run("wmctrl -c '" + main_window_title + "'");
  const auto status = shell.wait_for(wait_timeout);
  const auto took = std::chrono::steady_clock::now() - closing;
  ASSERT_TRUE(status) << "still running after the window was closed";
  EXPECT_EQ(status->code, 0);
  EXPECT_LE(took, close_bound) << took / 1ms << " ms";
}

INSTANTIATE_TEST_SUITE_P(Backend, Flood, testing::Values("local", "outside", "focus"),
                         [](const auto& test_case) { return std::string(test_case.param); });

}  // namespace
}  // namespace qel::test
