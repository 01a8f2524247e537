// SIGTERM, SIGHUP and SIGINT (a desktop's logout, a closed terminal, Ctrl+C) end the program as
// closing its window does: the backend is told "quit", given the grace period, then ended; the
// program then ends by the same signal. A second signal during the grace changes nothing. Sent to
// the program's process group (Ctrl+C, a closed terminal), they reach the program alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "shell_fixture.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto wait_timeout = 30s;
constexpr auto quit_grace = 400ms;

// Serves a page, notes its pid and every byte of its input, and, unless told to obey, ignores
// "quit" (its server keeps it alive).
std::string recording_backend(bool obey_quit) {
  return R"(
import fs from 'node:fs';
import http from 'node:http';
const dir = process.env.QEL_DATA_DIR;
fs.mkdirSync(dir, { recursive: true });
fs.writeFileSync(dir + '/pid', String(process.pid));
process.stdin.on('data', (chunk) => {
  fs.appendFileSync(dir + '/input', chunk);
  )" + std::string(obey_quit ? "process.exit(0);" : "") +
         R"(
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
}

struct SignalCase {
  const char* name;
  int signal;
  bool obey_quit;
  bool second_signal;  // sent again once the backend has been told to quit
  // Sent to the program's whole process group, as a terminal sends Ctrl+C or its hang-up.
  bool to_group = false;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.name;
}

bool gone(int pid) {
  return ::kill(pid, 0) != 0;
}

class SignalTest : public ShellTest {
 protected:
  [[nodiscard]] fs::path data() const { return home() / "data" / "ai.qel.desktop"; }
};

class EndingSignal : public SignalTest, public testing::WithParamInterface<SignalCase> {};

using EndingSignalOutright = SignalTest;

TEST_P(EndingSignal, EndsTheProgramAsClosingTheWindowDoes) {
  const auto& c = GetParam();
  SpawnOptions options;
  options.own_process_group = c.to_group;
  auto shell = start_shell_with_backend(recording_backend(c.obey_quit), options);
  ASSERT_TRUE(find_window(main_window_title, window_timeout)) << shell_log();
  ASSERT_TRUE(eventually([&] { return !read_file(data() / "served").empty(); }, wait_timeout))
      << shell_log();
  const int backend = std::stoi(read_file(data() / "pid"));

  const pid_t target = c.to_group ? -shell.pid() : shell.pid();
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(target, c.signal), 0);
  if (c.second_signal) {
    ASSERT_TRUE(
        eventually([&] { return !read_file(data() / "input").empty(); }, wait_timeout, 5ms));
    ::kill(target, c.signal);
  }
  const auto status = shell.wait_for(wait_timeout);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(status) << "still running after the signal\n" << shell_log();
  EXPECT_EQ(status->signal, c.signal) << shell_log();
  EXPECT_FALSE(status->code.has_value());
  EXPECT_GE(took, quit_grace);
  EXPECT_EQ(read_file(data() / "input"), "quit\n");
  EXPECT_TRUE(eventually([&] { return gone(backend); }, 5s)) << "the backend lives on";
  EXPECT_TRUE(find_windows(main_window_title).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndingSignal,
    testing::Values(SignalCase{"term_backend_quits", SIGTERM, true, false},
                    SignalCase{"term_backend_ignores_quit", SIGTERM, false, false},
                    SignalCase{"term_twice_backend_ignores_quit", SIGTERM, false, true},
                    SignalCase{"hup_backend_quits", SIGHUP, true, false},
                    SignalCase{"hup_twice_backend_ignores_quit", SIGHUP, false, true},
                    SignalCase{"int_backend_quits", SIGINT, true, false},
                    SignalCase{"int_twice_backend_ignores_quit", SIGINT, false, true},
                    // The backend leads a group of its own: only the program hears these.
                    SignalCase{"int_to_the_group_backend_quits", SIGINT, true, false, true},
                    SignalCase{"hup_to_the_group_backend_quits", SIGHUP, true, false, true},
                    SignalCase{"term_to_the_group_backend_ignores_quit", SIGTERM, false, false,
                               true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A program killed outright (SIGKILL, the out-of-memory killer) cannot tell its backend to quit;
// the backend is ended with it.
TEST_F(EndingSignalOutright, TheBackendDoesNotOutliveTheProgram) {
  auto shell = start_shell_with_backend(recording_backend(true));
  ASSERT_TRUE(eventually([&] { return !read_file(data() / "served").empty(); }, wait_timeout))
      << shell_log();
  const int backend = std::stoi(read_file(data() / "pid"));
  ASSERT_EQ(::kill(shell.pid(), SIGKILL), 0);
  const auto status = shell.wait_for(wait_timeout);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !process_running(backend); }, wait_timeout))
      << "the backend outlives the program";
}

}  // namespace
}  // namespace qel::test
