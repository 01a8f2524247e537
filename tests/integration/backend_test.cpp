// The application's backend handling on the fake window shell with real backends: launch,
// output protocol, stop report, stopped state and shutdown at exit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "src/app.h"
#include "src/backend/launch.h"
#include "src/backend/supervise.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process.h"
#include "tests/support/test_backend.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using kit::fake::Request;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using namespace std::chrono_literals;

// Upper limit of each single wait in saw() and wait_for_log(). It bounds a failing test;
// wait_for_log() returns as soon as its condition holds.
constexpr auto event_timeout = 20s;
// The scripts only print this address and none of them opens a server on it; the tests look at the
// navigation request, not at a loaded page.
const std::string page_url = "http://127.0.0.1:43123/";
const std::string stopped_url = "qel://localhost/index.html#stopped";
// Written after a case's output so the test knows every earlier line has been handled.
const std::string marker_url = "http://127.0.0.1:43123/marker";

Request navigate(const std::string& url) {
  return {"main", "navigate", url};
}
// Kept in this order because the tests compare whole request lists, so a different order fails
// just as a missing request does.
const std::vector<Request> focus_requests = {
    {"main", "unminimize", ""}, {"main", "show", ""}, {"main", "focus", ""}};

// Node code that writes `pieces` to standard output, one write each, with a pause between, so
// that each arrives in a read of its own.
std::string write_pieces(const std::vector<std::string>& pieces) {
  std::string js = "import fs from 'node:fs';\nconst pieces = [";
  // Each byte goes into the script as two hex digits, so quotes, CR, LF and invalid UTF-8 need no
  // escaping: 0xC3 becomes "c3", from c >> 4 = 12 and c & 0xF = 3.
  for (const auto& piece : pieces) {
    js += "Buffer.from('";
    // The unsigned type matters: where plain char is signed, a byte such as 0xC3 would be negative
    // and c >> 4 would index outside the table.
    for (const unsigned char c : piece) {
      constexpr std::string_view hex = "0123456789abcdef";
      js += hex[c >> 4];
      js += hex[c & 0xF];
    }
    js += "', 'hex'),";
  }
  js += R"(];
for (const p of pieces) { fs.writeSync(1, p); await new Promise((r) => setTimeout(r, 150)); }
)";
  return js;
}

// Keeps the backend running until the shell's input ends.
constexpr std::string_view stay = "\nprocess.stdin.resume();\n";

// Fixture for one application run against a real node process. A test writes the script, calls
// run(), waits with saw() for a window request and then checks requests, files or exit status. The
// fake shell's state is global, so it is reset on both sides of each test. The loop runs on its
// own thread, which leaves the test thread free to wait and to close the windows.
class BackendRun : public testing::Test {
 protected:
  void SetUp() override {
    kit::fake::reset();
    kit::fake::set_resource_dir(dir_.path() / "resources");
    kit::fake::set_app_data_dir(data_dir());
  }
  void TearDown() override {
    // A std::thread that is still joinable when destroyed ends the program, so a loop left running
    // by the test is closed here. After close() or wait_for_end() the thread is no longer joinable
    // and this is skipped.
    if (loop_.joinable()) close();
    kit::fake::reset();
  }

  // Lies two levels below the temporary directory, and neither level exists after SetUp(). Scripts
  // that write here before the shell does must create it themselves or have the test do so.
  [[nodiscard]] fs::path data_dir() const { return dir_.path() / "data" / "ai.qel.desktop"; }
  [[nodiscard]] fs::path log_path() const { return data_dir() / "logs" / "backend.log"; }
  [[nodiscard]] fs::path script_path() const {
    return dir_.path() / "resources" / "app" / "backend.mjs";
  }
  void write_backend(std::string_view script) const { write_file(script_path(), script); }

  // Builds and runs the application on a loop thread of its own.
  void run(const fs::path& program_dir = testing_support::executable_dir()) {
    // The ASSERT_ macros return from the enclosing function, which must therefore return void.
    // They leave run() only, not the test that called it.
    auto context = config::build_context(config::Settings{}, config::embedded_assets());
    ASSERT_TRUE(context.has_value());
    auto app =
        make_builder(std::make_unique<kit::ChildProcesses>(program_dir)).build(std::move(*context));
    ASSERT_TRUE(app.has_value());
    // Taken before the application moves into the thread, so the test can still reach its state,
    // even after the loop has ended.
    handle_.emplace(app->handle());
    // status_ is written on the loop thread without a lock. That holds because the tests read it
    // only after loop_.join(), which orders the write before the read.
    loop_ = std::thread(
        [this, app = std::move(*app)]() mutable { status_ = app.run_and_return(on_run_event); });
  }

  // Closes the window and waits for the loop to end; returns how long the exit took.
  std::chrono::steady_clock::duration close() {
    // The clock starts before the windows close, so the result covers the whole shutdown,
    // including the time the backend is given after "quit".
    const auto begin = std::chrono::steady_clock::now();
    kit::fake::close_all_windows();
    loop_.join();
    return std::chrono::steady_clock::now() - begin;
  }

  // Runs until the backend has stopped, then closes: what the shell echoed to standard error
  // meanwhile, or nothing when the stopped state never came.
  std::optional<std::string> run_until_stopped_echoing() {
    // Capture starts before the application does and ends after the loop has joined, so output
    // from the whole run is in it.
    testing::internal::CaptureStderr();
    run();
    const bool stopped = saw(navigate(stopped_url));
    close();
    // Fetched before the check of `stopped`: this call also ends the capture, and GoogleTest does
    // not allow a second one to start while the first is active.
    std::string echoed = testing::internal::GetCapturedStderr();
    if (!stopped) return std::nullopt;
    return echoed;
  }

  // Waits for the loop to end by itself (a failed set-up).
  int wait_for_end() {
    // Has no time limit and closes no window, so it suits only runs whose loop ends without
    // outside help.
    loop_.join();
    return status_;
  }

  static bool saw(const Request& request) {
    // Searches the whole list, so a request made before this call counts as well. For the same
    // reason it cannot tell a second identical request from the first.
    return kit::fake::wait_for(
        [&](const std::vector<Request>& all) {
          return std::find(all.begin(), all.end(), request) != all.end();
        },
        event_timeout);
  }

  // The requests after the window's creation.
  static std::vector<Request> requests_after_create() {
    auto all = kit::fake::requests();
    // Only a leading "create" is dropped. One anywhere else stays in the list and makes the
    // comparison fail.
    if (!all.empty() && all.front().kind == "create") all.erase(all.begin());
    return all;
  }

  // Waits until backend.log holds `lines` stop lines; returns its contents.
  [[nodiscard]] std::string wait_for_log(int stop_lines) const {
    const auto deadline = std::chrono::steady_clock::now() + event_timeout;
    std::string log;
    while (std::chrono::steady_clock::now() < deadline) {
      log = read_file(log_path());
      int count = 0;
      // Searching again from at + 1 steps past the match just counted; starting at `at` would find
      // the same one forever.
      for (std::size_t at = log.find(stop_line_prefix); at != std::string::npos;
           at = log.find(stop_line_prefix, at + 1)) {
        ++count;
      }
      if (count >= stop_lines) break;
      std::this_thread::sleep_for(20ms);
    }
    // After a timeout this is the last content read, not an error, so the caller's own checks
    // decide and can print what was there.
    return log;
  }

  // Declared first and so destroyed last, after the handle and the thread object that belong to a
  // run using these paths.
  TempDir dir_;
  std::thread loop_;
  // Stays -1 until a loop has returned, so an exit status of 0 can only come from a finished run.
  int status_ = -1;
  std::optional<kit::AppHandle> handle_;
};

// --- Output protocol -------------------------------------------------------------------------

struct ProtocolCase {
  // Becomes part of the test's name, so it must be unique within the suite and use only letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> pieces;  // standard output, one read each
  std::vector<Request> expected;    // window requests before the marker's navigation
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const ProtocolCase& c, std::ostream* os) {
  *os << c.name;
}

class OutputProtocolRun : public BackendRun, public testing::WithParamInterface<ProtocolCase> {};

TEST_P(OutputProtocolRun, DrivesTheWindow) {
  auto pieces = GetParam().pieces;
  // The marker goes out last. Once its navigation shows up, the lines before it have been dealt
  // with, so cases that expect no request need no fixed delay to prove it.
  pieces.push_back("QEL_READY " + marker_url + "\n");
  // Without `stay` the script would end after its last piece, and the navigation to the stopped
  // page could slip into the compared list.
  write_backend(write_pieces(pieces) + std::string(stay));
  run();
  ASSERT_TRUE(saw(navigate(marker_url)));
  auto expected = GetParam().expected;
  expected.push_back(navigate(marker_url));
  // Compares the complete list, so an extra request fails the case as surely as a missing or
  // misplaced one.
  EXPECT_EQ(requests_after_create(), expected);
}

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

std::vector<Request> focused() {
  return focus_requests;
}

std::vector<Request> in_order(std::initializer_list<std::vector<Request>> runs) {
  std::vector<Request> all;
  for (const auto& run : runs) all.insert(all.end(), run.begin(), run.end());
  return all;
}

// The cases fix the line rules. A ready line must start at its first character with "QEL_READY "
// in capitals, may end in blanks or CRLF, and must carry a URL. A focus line may have blanks on
// both sides but no other word. Lines are put together across reads: "QEL_READ" followed by "Y
// http..." is one ready line. A line of invalid UTF-8 is passed over and the next one still works.
INSTANTIATE_TEST_SUITE_P(
    Backend, OutputProtocolRun,
    testing::Values(
        ProtocolCase{"ready_lf", {"QEL_READY " + page_url + "\n"}, {navigate(page_url)}},
        ProtocolCase{"ready_crlf", {"QEL_READY " + page_url + "\r\n"}, {navigate(page_url)}},
        ProtocolCase{
            "ready_trailing_blanks", {"QEL_READY " + page_url + "   \n"}, {navigate(page_url)}},
        ProtocolCase{
            "ready_across_reads", {"QEL_READ", "Y " + page_url + "\n"}, {navigate(page_url)}},
        ProtocolCase{"ready_leading_blank", {" QEL_READY " + page_url + "\n"}, {}},
        ProtocolCase{"ready_without_space", {"QEL_READY" + page_url + "\n"}, {}},
        ProtocolCase{"ready_lower_case", {"qel_ready " + page_url + "\n"}, {}},
        ProtocolCase{"ready_not_a_url", {"QEL_READY the server is up\n"}, {}},
        ProtocolCase{"focus_blanks", {"  QEL_FOCUS  \n"}, focused()},
        ProtocolCase{"focus_lone_cr", {"QEL_FOCUS\r"}, focused()},
        ProtocolCase{"focus_trailing_word", {"QEL_FOCUS now\n"}, {}},
        // Ended by lone CRs in one read, still two lines: the page, then the focus.
        ProtocolCase{"ready_and_focus_in_one_read_cr_only",
                     {"QEL_READY " + page_url + "\rQEL_FOCUS\r"},
                     in_order({{navigate(page_url)}, focused()})},
        ProtocolCase{"lines_around_protocol_lines_in_one_read",
                     {"starting\nQEL_FOCUS\nlistening\r\nQEL_READY " + page_url + "\ndone\n"},
                     in_order({focused(), {navigate(page_url)}})},
        ProtocolCase{"two_ready_lines",
                     {"QEL_READY " + page_url + "\n", "QEL_READY " + page_url + "second\n"},
                     {navigate(page_url), navigate(page_url + "second")}},
        ProtocolCase{"invalid_utf8", {"\xC3(\xFF\n", "QEL_FOCUS\n"}, focused()},
        // At most one focus a second, however many lines ask for it.
        ProtocolCase{"focus_flood", {repeated("QEL_FOCUS\n", 200)}, focused()}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// --- Stop report and stopped state -----------------------------------------------------------

std::string pattern(std::size_t size) {
  std::string bytes;
  // Letters only, so the text fits a quoted JavaScript string unescaped. The step of 7 runs
  // through all 26 letters before repeating (a, h, o, v, c, ...), so a tail cut one byte off does
  // not match.
  for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>('a' + (i * 7) % 26);
  return bytes;
}

TEST_F(BackendRun, StopReportKeepsTheLast8192BytesOfErrorOutputThenTheStopLine) {
  // 10,000 bytes exceed the 8192 kept, so the first 1808 must be missing from the log.
  const std::string error_output = pattern(10'000);
  // Standard output gets a line of its own too, which must not turn up in the log. Setting
  // exitCode instead of calling exit() lets node end by itself once nothing is left to do.
  write_backend("import fs from 'node:fs';\nfs.writeSync(2, '" + error_output +
                "');\nfs.writeSync(1, 'QEL_READY " + page_url +
                "\\nnot error output\\n');\nprocess.exitCode = 4;\n");
  ASSERT_FALSE(fs::exists(data_dir()));  // created with all missing parents
  run();
  ASSERT_TRUE(saw(navigate(stopped_url)));
  EXPECT_EQ(requests_after_create(),
            (std::vector<Request>{navigate(page_url), navigate(stopped_url)}));
  // The tail does not end a line: the stop line still starts one.
  EXPECT_EQ(read_file(log_path()), error_output.substr(10'000 - 8192) +
                                       "\n[qel] the backend stopped: code: 4, signal: none\n");
}

TEST_F(BackendRun, ErrorOutputWithoutAFinalLineFeedLeavesTheStopLineALineOfItsOwn) {
  write_backend("import fs from 'node:fs';\nfs.writeSync(2, 'EEEE');\nprocess.exitCode = 9;\n");
  const auto echoed = run_until_stopped_echoing();
  ASSERT_TRUE(echoed);
  // The script writes no line feed; the one after "EEEE" comes from the shell, in the log and in
  // the echo alike.
  const std::string report = "EEEE\n[qel] the backend stopped: code: 9, signal: none\n";
  EXPECT_EQ(read_file(log_path()), report);
  EXPECT_NE(echoed->find(report), std::string::npos) << *echoed;
}

// A process the backend started that keeps the backend's output open (an heir) does not hold
// back the stopped page and the stop report: they come while the heir still runs.
TEST_F(BackendRun, ABackendsEndIsReportedWhileAProcessItStartedKeepsItsOutput) {
  // With 'inherit' the heir holds the backend's standard output and error, so those pipes do not
  // reach their end when the backend exits. The script creates the data directory itself because
  // it stores the heir's pid there before the shell has written anything.
  write_backend(R"(
import { spawn } from 'node:child_process';
import fs from 'node:fs';
const heir = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)'],
                   { stdio: ['ignore', 'inherit', 'inherit'] });
fs.mkdirSync(process.env.QEL_DATA_DIR, { recursive: true });
fs.writeFileSync(process.env.QEL_DATA_DIR + '/heir', String(heir.pid));
fs.writeSync(2, 'before the end\n');
process.exit(4);
)");
  run();
  const bool stopped = saw(navigate(stopped_url));
  const int heir = std::stoi(read_file(data_dir() / "heir"));
  const bool heir_running = test::process_running(heir);
  // Killed before the first assertion, so a failing test does not leave the heir running for its
  // full 60 seconds. Whether it was alive has to be recorded before this.
  testing_support::kill_process(heir);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(heir_running);
  EXPECT_EQ(read_file(log_path()),
            "before the end\n[qel] the backend stopped: code: 4, signal: none\n");
}

TEST_F(BackendRun, WithoutErrorOutputTheStopLineStandsAlone) {
  write_backend("console.log('standard output never reaches the log');\n");
  run();
  ASSERT_TRUE(saw(navigate(stopped_url)));
  EXPECT_EQ(read_file(log_path()), "[qel] the backend stopped: code: 0, signal: none\n");
}

TEST_F(BackendRun, TwoRunsAppendTwoReportsTheOlderFirst) {
  write_backend("console.error('first run'); process.exitCode = 1;\n");
  run();
  ASSERT_TRUE(saw(navigate(stopped_url)));
  // The first loop must be joined before the second run(): assigning to a std::thread that is
  // still joinable ends the program.
  close();
  // Starts the second run from a clean fake, so that the first run's request for the stopped page
  // cannot satisfy the second wait. The two directories are then set again as in SetUp().
  kit::fake::reset();
  kit::fake::set_resource_dir(dir_.path() / "resources");
  kit::fake::set_app_data_dir(data_dir());
  write_backend("console.error('second run'); process.exitCode = 2;\n");
  run();
  ASSERT_TRUE(saw(navigate(stopped_url)));
  EXPECT_EQ(read_file(log_path()),
            "first run\n[qel] the backend stopped: code: 1, signal: none\n"
            "second run\n[qel] the backend stopped: code: 2, signal: none\n");
}

TEST_F(BackendRun, AnUnwritableLogIsSkippedAndTheStoppedStateStillShown) {
  // A directory at this path makes opening the file fail whatever rights the test runs with, which
  // removing write permission would not do for root.
  fs::create_directories(log_path());  // a directory where the file should be
  write_backend("console.error('lost');\n");
  run();
  ASSERT_TRUE(saw(navigate(stopped_url)));
  EXPECT_TRUE(fs::is_empty(log_path()));
}

TEST_F(BackendRun, AMissingBackendScriptShowsTheStoppedState) {
  // Only the script is absent. Node itself starts, reports the missing module on standard error
  // and exits with code 1, so this is an ordinary backend end and not a failed launch.
  fs::create_directories(script_path().parent_path());
  run();
  ASSERT_TRUE(saw(navigate(stopped_url)));
  const std::string log = wait_for_log(1);
  EXPECT_NE(log.find("Cannot find module"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("[qel] the backend stopped: code: 1, signal: none\n")) << log;
}

TEST_F(BackendRun, ErrorOutputIsEchoedWithCharactersSplitAcrossReadsIntact) {
  // 0xC3 0xA9 is one character in UTF-8. The 200 ms pause between its two bytes makes them arrive
  // in separate reads, so the echo has to hold back the first byte until the second comes.
  write_backend(R"(
import fs from 'node:fs';
fs.writeSync(2, Buffer.from([0x63, 0x61, 0x66, 0xC3]));
await new Promise((r) => setTimeout(r, 200));
fs.writeSync(2, Buffer.from([0xA9, 0x0A]));
)");
  const auto echoed = run_until_stopped_echoing();
  ASSERT_TRUE(echoed);
  EXPECT_NE(echoed->find("caf\xC3\xA9\n[qel] the backend stopped: code: 0, signal: none\n"),
            std::string::npos)
      << *echoed;
  // These bytes are U+FFFD, the replacement character, which would appear if either half had been
  // decoded alone.
  EXPECT_EQ(echoed->find("\xEF\xBF\xBD"), std::string::npos);
}

// --- Launch ------------------------------------------------------------------------------------

TEST_F(BackendRun, TheBackendGetsItsArgumentEnvironmentAndTheShellsDirectory) {
  ::setenv("QEL_SITE", "https://elsewhere.example", 1);
  // Object.keys lists the variables in environment order, so `order` checks the sequence as well
  // as the set. QEL_SITE already has another value outside, and the backend must see the shell's
  // value instead.
  write_backend(R"(
import fs from 'node:fs';
const e = process.env;
fs.writeFileSync(e.QEL_DATA_DIR + '/seen.json', JSON.stringify({
  argv: process.argv.slice(1), cwd: process.cwd(), path: e.PATH, arch: process.arch,
  order: Object.keys(e).filter((k) => k.startsWith('QEL_')),
  values: [e.QEL_APP_DIR, e.QEL_DATA_DIR, e.QEL_SITE, e.QEL_SIGNIN_SITE, e.QEL_VERSION,
           e.QEL_PLATFORM],
}));
)");
  // The script writes seen.json without creating the directory first.
  fs::create_directories(data_dir());
  run();
  // The result is kept and asserted later, so QEL_SITE is removed from the test process even when
  // the wait fails.
  const bool stopped = saw(navigate(stopped_url));
  ::unsetenv("QEL_SITE");
  ASSERT_TRUE(stopped);
  const std::string seen = read_file(data_dir() / "seen.json");
  const std::string app_dir = (dir_.path() / "resources" / "app").string();
  // Adds quotes but escapes nothing, so it matches the JSON only for paths without quotes,
  // backslashes or control characters.
  const auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  EXPECT_NE(seen.find("\"argv\":[" + quoted(script_path().string()) + "]"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("\"cwd\":" + quoted(fs::current_path().string())), std::string::npos) << seen;
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_NE(seen.find("\"path\":" + quoted(path)), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("order":["QEL_APP_DIR","QEL_DATA_DIR","QEL_SITE","QEL_SIGNIN_SITE",)"
                      R"("QEL_VERSION","QEL_PLATFORM"])"),
            std::string::npos)
      << seen;
  // Taken from what node reported about itself, so the expected platform is "linux-arm64" or
  // "linux-x64" to suit the machine.
  const std::string arch = seen.find("\"arch\":\"arm64\"") != std::string::npos ? "arm64" : "x64";
  EXPECT_NE(seen.find("\"values\":[" + quoted(app_dir) + "," + quoted(data_dir().string()) +
                      ",\"https://qel.ai\",\"https://qel.ai\",\"1.5.2\",\"linux-" + arch + "\"]"),
            std::string::npos)
      << seen;
}

TEST_F(BackendRun, WithoutNodeBesideTheExecutableTheApplicationDoesNotStart) {
  write_backend(stay);
  const TempDir empty;
  // The directory holds no `node`, so set-up fails and the loop ends without a window being
  // closed; wait_for_end() relies on that.
  run(empty.path());
  EXPECT_EQ(wait_for_end(), 101);
  EXPECT_FALSE(fs::exists(data_dir()));  // a failed launch leaves nothing behind
  ASSERT_TRUE(handle_.has_value());
  EXPECT_FALSE(handle_->state<Backend>().child.has_value());
}

// --- Shutdown at exit ----------------------------------------------------------------------------

// Records its input, leaves a grandchild running and, unless told to obey, ignores "quit".
std::string exit_backend(bool obey_quit) {
  // The pids are written before the ready line, so a test that has seen the page can read them.
  // The detached grandchild ignores the backend's streams and keeps no pipe open. The timer
  // started when input ends keeps a backend that ignores "quit" alive until it is killed.
  return R"(
import fs from 'node:fs';
import { spawn } from 'node:child_process';
const dir = process.env.QEL_DATA_DIR;
fs.mkdirSync(dir, { recursive: true });
const grandchild = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)'],
                         { detached: true, stdio: 'ignore' });
fs.writeFileSync(dir + '/pids', `${process.pid} ${grandchild.pid}`);
process.stdin.on('data', (c) => {
  fs.appendFileSync(dir + '/input', c);
  )" + std::string(obey_quit ? "process.exit(0);" : "") +
         R"(
});
process.stdin.on('end', () => setInterval(() => {}, 1000));
fs.writeSync(1, 'QEL_READY )" +
         page_url + R"(\n');
)";
}

struct ExitCase {
  const char* name;
  bool obey_quit;
  const char* stop_line;  // what the log shows for the backend's end
};

void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << c.name;
}

class ExitRun : public BackendRun, public testing::WithParamInterface<ExitCase> {};

TEST_P(ExitRun, SendsQuitWaitsTheGraceThenKillsOnlyTheBackend) {
  write_backend(exit_backend(GetParam().obey_quit));
  run();
  ASSERT_TRUE(saw(navigate(page_url)));
  const std::string pids = read_file(data_dir() / "pids");
  // std::stoi stops at the first character that is no digit, so "123 456" gives 123 here, and the
  // text after the space gives 456.
  const int backend = std::stoi(pids);
  const int grandchild = std::stoi(pids.substr(pids.find(' ') + 1));

  const auto took = close();
  // The stop report is written before the program ends.
  const std::string log_at_exit = read_file(log_path());
  EXPECT_EQ(status_, 0);
  // Holds for both cases: even a backend that quits at once does not shorten the wait.
  EXPECT_GE(took, quit_grace);
  EXPECT_EQ(read_file(data_dir() / "input"), "quit\n");
  EXPECT_FALSE(testing_support::process_exists(backend));
  EXPECT_TRUE(testing_support::process_exists(grandchild));
  // The shell leaves the grandchild alone, so the test has to end it.
  testing_support::kill_process(grandchild);
  EXPECT_TRUE(log_at_exit.ends_with(GetParam().stop_line)) << log_at_exit;
}

// Signal 9 is SIGKILL, and a process ended by a signal has no exit code, hence "code: none". The
// backend that obeys leaves by itself with code 0 before the kill.
INSTANTIATE_TEST_SUITE_P(
    Backend, ExitRun,
    testing::Values(
        ExitCase{"ignores_quit", false, "[qel] the backend stopped: code: none, signal: 9\n"},
        ExitCase{"quits_at_once", true, "[qel] the backend stopped: code: 0, signal: none\n"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace qel
