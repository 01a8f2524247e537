// The child-process plugin against real processes: `node` beside the test program runs small
// scripts written by the tests.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kit/process.h"
#include "tests/support/process.h"
#include "tests/support/test_backend.h"

namespace qel {
namespace {

using testing_support::TempDir;

class ChildProcess : public testing::Test {
 protected:
  // A command running `script` (an ES module body) with the node beside the tests.
  kit::Command node_script(std::string_view script) {
    const auto file = dir_.path() / "script.mjs";
    testing_support::write_file(file, script);
    kit::Command command(testing_support::executable_dir() / "node");
    command.arg(file.string());
    return command;
  }

  static kit::Spawned spawn(const kit::Command& command) {
    auto spawned = command.spawn();
    if (!spawned) throw std::runtime_error(spawned.error().message);
    return std::move(*spawned);
  }

  // Every event up to the end of the stream.
  static std::vector<kit::ProcessEvent> drain(kit::ProcessEvents& events) {
    std::vector<kit::ProcessEvent> all;
    while (auto event = events.next()) all.push_back(std::move(*event));
    return all;
  }

  static std::vector<std::string> stdout_lines(const std::vector<kit::ProcessEvent>& events) {
    std::vector<std::string> lines;
    for (const auto& e : events) {
      if (const auto* batch = std::get_if<kit::OutputLines>(&e)) {
        for (const std::string_view line : *batch) lines.emplace_back(line);
      }
    }
    return lines;
  }

  static std::string stdout_text(const std::vector<kit::ProcessEvent>& events) {
    std::string text;
    for (const auto& line : stdout_lines(events)) text += line;
    return text;
  }

  static std::size_t count_output_events(const std::vector<kit::ProcessEvent>& events) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
      return std::holds_alternative<kit::OutputLines>(e);
    }));
  }

  static std::string stderr_text(const std::vector<kit::ProcessEvent>& events) {
    std::string text;
    for (const auto& e : events) {
      if (const auto* piece = std::get_if<kit::ErrorOutput>(&e)) text += piece->bytes;
    }
    return text;
  }

  TempDir dir_;
};

TEST_F(ChildProcess, DeliversLinesAndErrorOutputWithTheTerminationLast) {
  auto spawned = spawn(node_script(R"(
import fs from 'node:fs';
fs.writeSync(1, 'first\nsecond\r\nlast');
fs.writeSync(2, 'oops\n');
process.exitCode = 3;
)"));
  const auto events = drain(spawned.events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<kit::Termination>(events.back()), (kit::Termination{3, std::nullopt}));
  EXPECT_EQ(stdout_lines(events), (std::vector<std::string>{"first\n", "second\r\n", "last"}));
  EXPECT_EQ(stderr_text(events), "oops\n");
}

TEST_F(ChildProcess, ManyShortLinesOfOneWriteArriveInFewEventsWithTheirBoundaries) {
  constexpr int line_count = 2000;
  // Lone CRs end lines too when no LF follows in the same read: the last line shows it.
  auto spawned = spawn(node_script(R"(
import fs from 'node:fs';
let text = '';
for (let i = 0; i < )" + std::to_string(line_count) +
                                   R"(; ++i) text += `line ${i}\n`;
fs.writeSync(1, text + 'QEL_READY http://127.0.0.1:1/\rQEL_FOCUS\r');
)"));
  const auto events = drain(spawned.events);
  std::vector<std::string> expected;
  for (int i = 0; i < line_count; ++i) expected.push_back("line " + std::to_string(i) + "\n");
  expected.emplace_back("QEL_READY http://127.0.0.1:1/\r");
  expected.emplace_back("QEL_FOCUS\r");
  EXPECT_EQ(stdout_lines(events), expected);
  // One write of some 20 KiB comes in a few reads, each read one event: far fewer than lines.
  EXPECT_LT(count_output_events(events), expected.size() / 10);
  EXPECT_EQ(std::get<kit::Termination>(events.back()), (kit::Termination{0, std::nullopt}));
}

TEST_F(ChildProcess, InputGetsExactlyTheBytesWrittenAndEndsWhenTheHandleIsDropped) {
  auto spawned = spawn(node_script(R"(
const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => console.log(Buffer.concat(chunks).toString('hex')));
)"));
  ASSERT_TRUE(spawned.child.write("quit\n").has_value());
  { const kit::Child dropped = std::move(spawned.child); }
  const auto events = drain(spawned.events);
  EXPECT_EQ(stdout_text(events), "717569740a\n");
  EXPECT_EQ(std::get<kit::Termination>(events.back()), (kit::Termination{0, std::nullopt}));
}

TEST_F(ChildProcess, KillEndsOnlyThatProcessAndReportsTheSignal) {
  auto spawned = spawn(node_script(R"(
import { spawn } from 'node:child_process';
const grandchild = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)'],
                         { detached: true, stdio: 'ignore' });
console.log(grandchild.pid);
setInterval(() => {}, 1000);
)"));
  auto first = spawned.events.next();
  ASSERT_TRUE(first.has_value());
  const int grandchild = std::stoi(std::string(std::get<kit::OutputLines>(*first)[0]));
  const int pid = spawned.child.pid();

  ASSERT_TRUE(std::move(spawned.child).kill().has_value());
  EXPECT_FALSE(testing_support::process_exists(pid));  // ended and reaped when kill returns
  const auto events = drain(spawned.events);
  EXPECT_EQ(std::get<kit::Termination>(events.back()), (kit::Termination{std::nullopt, 9}));
  EXPECT_TRUE(testing_support::process_exists(grandchild));
  testing_support::kill_process(grandchild);
}

// A process that the child started and that keeps the child's output open (an heir) does not
// hold back the child's end: it comes, last, while the heir still runs; what the child wrote
// before its end comes before it.
TEST_F(ChildProcess, ItsEndIsReportedWhileAProcessItStartedKeepsItsOutput) {
  auto spawned = spawn(node_script(R"(
import { spawn } from 'node:child_process';
import fs from 'node:fs';
const heir = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)'],
                   { stdio: ['ignore', 'inherit', 'inherit'] });
fs.writeSync(1, `${heir.pid}\n`);
fs.writeSync(2, 'before the end\n');
process.exit(4);
)"));
  const auto events = drain(spawned.events);
  ASSERT_FALSE(events.empty());
  const auto lines = stdout_lines(events);
  ASSERT_EQ(lines.size(), 1U);
  const int heir = std::stoi(lines[0]);
  EXPECT_TRUE(test::process_running(heir));
  testing_support::kill_process(heir);
  EXPECT_EQ(std::get<kit::Termination>(events.back()), (kit::Termination{4, std::nullopt}));
  EXPECT_EQ(stderr_text(events), "before the end\n");
}

TEST_F(ChildProcess, WriteAndKillAfterTheChildEndedFailQuietlyOrSucceed) {
  auto spawned = spawn(node_script("process.stdin.destroy();"));
  const auto events = drain(spawned.events);
  ASSERT_EQ(std::get<kit::Termination>(events.back()), (kit::Termination{0, std::nullopt}));
  // The reader is gone: an error, and this process survives the broken pipe.
  EXPECT_FALSE(spawned.child.write("quit\n").has_value());
  EXPECT_TRUE(std::move(spawned.child).kill().has_value());
}

TEST_F(ChildProcess, InheritsNoOtherDescriptor) {
  // A descriptor without close-on-exec, as another part of the process might leave one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  kit::Command command("/bin/sh");
  command.arg("-c").arg("ls /proc/$$/fd");
  auto spawned = spawn(command);
  const auto events = drain(spawned.events);
  ::close(leaked);
  EXPECT_EQ(stdout_text(events), "0\n1\n2\n");
}

TEST_F(ChildProcess, EnvironmentIsInheritedWithOverridesOnTop) {
  ::setenv("QEL_TEST_INHERITED", "kept", 1);
  ::setenv("QEL_TEST_REPLACED", "outside", 1);
  auto command = node_script(R"(
const e = process.env;
console.log([e.QEL_TEST_INHERITED, e.QEL_TEST_REPLACED, e.QEL_TEST_NEW].join(','));
console.log(Object.keys(e).filter((k) => k.startsWith('QEL_TEST_')).join(','));
)");
  command.env("QEL_TEST_REPLACED", "inside").env("QEL_TEST_NEW", "new");
  auto spawned = spawn(command);
  ::unsetenv("QEL_TEST_INHERITED");
  ::unsetenv("QEL_TEST_REPLACED");
  EXPECT_EQ(stdout_text(drain(spawned.events)),
            "kept,inside,new\nQEL_TEST_INHERITED,QEL_TEST_REPLACED,QEL_TEST_NEW\n");
}

TEST_F(ChildProcess, AMissingProgramFailsToSpawn) {
  const kit::ChildProcesses plugin(dir_.path());
  auto command = plugin.beside_executable("node");
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->program(), dir_.path() / "node");
  const auto spawned = command->spawn();
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error().code, kit::Errc::spawn_failed);
}

TEST_F(ChildProcess, ProgramsAreFoundBesideTheExecutableOnly) {
  const kit::ChildProcesses plugin;
  const auto command = plugin.beside_executable("node");
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->program(), testing_support::executable_dir() / "node");
  EXPECT_FALSE(plugin.beside_executable("../node").has_value());
}

// Memory stays bounded by design: an overlong output line never arrives (it is dropped while
// streaming), and error output arrives in pieces no larger than one read, however long its
// line. With a bounded backlog of events, that bounds what the shell holds.
TEST_F(ChildProcess, OverlongOutputLinesAreDroppedAndErrorOutputComesInReadSizedPieces) {
  constexpr int mebibytes = 3;
  auto spawned = spawn(node_script(R"(
import fs from 'node:fs';
const big = Buffer.alloc(1024 * 1024, 'x');
for (let i = 0; i < )" + std::to_string(mebibytes) +
                                   R"(; ++i) { fs.writeSync(1, big); fs.writeSync(2, big); }
fs.writeSync(1, 'QEL_FOCUS\nshort\n');
)"));
  std::vector<std::string> lines;
  std::size_t error_bytes = 0;
  std::size_t largest_piece = 0;
  while (auto event = spawned.events.next()) {
    if (const auto* batch = std::get_if<kit::OutputLines>(&*event)) {
      for (const std::string_view line : *batch) lines.emplace_back(line);
    }
    if (const auto* piece = std::get_if<kit::ErrorOutput>(&*event)) {
      error_bytes += piece->bytes.size();
      largest_piece = std::max(largest_piece, piece->bytes.size());
    }
  }
  // The overlong line ends at the first LF: its end and the token are dropped with it.
  EXPECT_EQ(lines, std::vector<std::string>{"short\n"});
  EXPECT_EQ(error_bytes, std::size_t{mebibytes} * 1024 * 1024);
  EXPECT_LE(largest_piece, kit::read_chunk);
}

}  // namespace
}  // namespace qel
