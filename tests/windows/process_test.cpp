// The child-process plugin on Windows with a real child program (child_program.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "kit/process.h"
#include "support.h"

namespace {

using namespace qel::test;

// Without ".exe", which beside_executable adds.
constexpr std::string_view child_name = "qel_child_program";

// What one child produced from the moment drain was called; events that a test took with next()
// before that are not in it.
struct Outcome {
  std::vector<std::string> lines;  // standard output, line by line as delivered
  // The pieces of error output joined in order; where one piece ended and the next began is lost.
  std::string errors;
  // Stays empty if the events end without a termination.
  std::optional<kit::Termination> termination;
  // True only if no event of any kind followed the termination.
  bool termination_last = false;
};

// Blocks until the events run out, so it returns only once the child's end has been reported. A
// test that needs the child alive must take single events with next() instead.
Outcome drain(kit::ProcessEvents& events) {
  Outcome run;
  while (auto event = events.next()) {
    // Cleared by each event and set again only by a termination: output, termination, output
    // leaves it false.
    run.termination_last = false;
    if (const auto* lines = std::get_if<kit::OutputLines>(&*event)) {
      // The views point into the event, which is gone after this round, so the text is copied.
      for (const std::string_view line : *lines) run.lines.emplace_back(line);
    } else if (const auto* piece = std::get_if<kit::ErrorOutput>(&*event)) {
      run.errors += piece->bytes;
    } else if (const auto* end = std::get_if<kit::Termination>(&*event)) {
      run.termination = *end;
      run.termination_last = true;
    }
  }
  return run;
}

class ChildProcess : public testing::Test {
 protected:
  // Looks for programs in the test's own folder, where the child program has to be.
  kit::ChildProcesses processes_{own_dir()};

  // The first argument picks what the child program does, such as "env" or "exit"; the rest belong
  // to that mode.
  kit::Command command(const std::vector<std::string>& args) {
    auto made = processes_.beside_executable(child_name);
    EXPECT_TRUE(made.has_value());
    for (const auto& arg : args) made->arg(arg);
    return *made;
  }

  // A function that returns a value cannot use the ASSERT macros, so a failed start is recorded
  // and the run aborted, rather than going on without a child.
  static kit::Spawned spawn(const kit::Command& command) {
    auto spawned = command.spawn();
    if (!spawned) {
      ADD_FAILURE() << spawned.error().message;
      std::abort();
    }
    // Moved out, as the result owns the running child and its events.
    return std::move(*spawned);
  }
};

TEST_F(ChildProcess, ProgramsAreFoundBesideTheExecutableWithTheSuffixAdded) {
  const auto made = processes_.beside_executable(child_name);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->program(), own_dir() / (std::string(child_name) + ".exe"));
  // A name that already ends in ".exe" (in any case) gets no second suffix.
  EXPECT_EQ(processes_.beside_executable("node.EXE")->program(), own_dir() / "node.EXE");
  // A bare file name is required. Refused are an empty name, a step to the parent, a subfolder,
  // and "C:x", which Windows reads as x in the current directory of drive C.
  for (const auto* bad : {"", "..\\x", "dir/x", "C:x"}) {
    EXPECT_FALSE(processes_.beside_executable(bad).has_value()) << bad;
  }
  // The lookup succeeds even for a file that does not exist; the error comes only when it is
  // started.
  const auto missing = processes_.beside_executable("no_such_program");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->spawn().has_value());
}

TEST_F(ChildProcess, AwkwardArgumentsArriveUnchanged) {
  // The last but one holds a two-byte, a three-byte and a four-byte UTF-8 character; the four-byte
  // one becomes a surrogate pair in UTF-16, so both conversions on the way are tried.
  const std::vector<std::string> args = {
      "plain",
      "with space",
      "",
      "quote\"inside",
      "\"",
      "trailing\\",
      "trailing\\\\",
      "space \\",
      "back\\\\\"slashes",
      "tab\there",
      "\\\\server\\share\\",
      "new\nline",
      "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",
      "a|b",
  };
  auto made = processes_.beside_executable(child_name);
  ASSERT_TRUE(made.has_value());
  // In this mode the child answers with one line of hex per argument, so the newline inside
  // "new\nline" cannot split a line of the answer.
  made->arg("args");
  for (const auto& arg : args) made->arg(arg);
  auto spawned = spawn(*made);
  const Outcome run = drain(spawned.events);
  // Stops here if the counts differ, since the loop indexes both lists together.
  ASSERT_EQ(run.lines.size(), args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(run.lines[i], hex(args[i]) + "\n") << "argument " << i << ": " << args[i];
  }
  EXPECT_EQ(run.termination, (kit::Termination{0, std::nullopt}));
}

TEST_F(ChildProcess, EnvironmentIsInheritedWithOverridesReplacingNamesInAnyCase) {
  // Set in the test's own environment, which is what the child inherits.
  ASSERT_TRUE(SetEnvironmentVariableW(L"QEL_TEST_KEPT", L"kept"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"qel_test_Mixed", L"outside"));
  std::wstring path(32768, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));

  // After "env" come four names; the child prints a line for each and then a fifth with the number
  // of variables.
  const std::vector<std::string> names = {"env", "QEL_TEST_KEPT", "QEL_TEST_MIXED", "QEL_TEST_NEW",
                                          "PATH"};
  auto control_command = command(names);
  // A run without overrides, to compare the inherited value and the count with.
  auto control = spawn(control_command);
  const Outcome before = drain(control.events);

  auto changed = command(names);
  // Three calls make two variables: the first replaces qel_test_Mixed, the other two name one new
  // variable in different case.
  changed.env("QEL_TEST_MIXED", "inside").env("QEL_TEST_NEW", "first").env("qel_test_new", "new");
  auto spawned = spawn(changed);
  const Outcome after = drain(spawned.events);
  // A null value deletes the variable. This comes before the assertions, which may leave the test
  // early, so later tests do not inherit it.
  SetEnvironmentVariableW(L"QEL_TEST_KEPT", nullptr);
  SetEnvironmentVariableW(L"qel_test_Mixed", nullptr);

  ASSERT_EQ(after.lines.size(), 5u);
  EXPECT_EQ(after.lines[0], "QEL_TEST_KEPT=kept\n");
  EXPECT_EQ(after.lines[1], "QEL_TEST_MIXED=inside\n");
  EXPECT_EQ(after.lines[2], "QEL_TEST_NEW=new\n");  // the later of two spellings wins
  EXPECT_EQ(after.lines[3], "PATH=" + utf8(path) + "\n");
  ASSERT_EQ(before.lines.size(), 5u);
  // Found although it was set as qel_test_Mixed, because Windows ignores case when it looks up a
  // variable.
  EXPECT_EQ(before.lines[1], "QEL_TEST_MIXED=outside\n");
  // Replacing changes no count; only the new variable is added.
  const auto count = [](const std::string& line) { return std::stoi(line.substr(6)); };
  EXPECT_EQ(count(after.lines[4]), count(before.lines[4]) + 1);
}

TEST_F(ChildProcess, WorkingDirectoryIsInherited) {
  wchar_t temp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
  std::wstring before(32768, L'\0');
  // With a large enough buffer the call returns the length without the closing NUL, so resize
  // leaves just the path.
  before.resize(GetCurrentDirectoryW(static_cast<DWORD>(before.size()), before.data()));
  ASSERT_TRUE(SetCurrentDirectoryW(temp));
  std::wstring now(32768, L'\0');
  // Read back instead of using temp, which ends in a backslash that the current directory may not
  // have.
  now.resize(GetCurrentDirectoryW(static_cast<DWORD>(now.size()), now.data()));

  auto spawned = spawn(command({"cwd"}));
  const Outcome run = drain(spawned.events);
  // The directory belongs to the whole process, so it is restored before an assertion can end the
  // test.
  SetCurrentDirectoryW(before.c_str());
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0], utf8(now) + "\n");
}

TEST_F(ChildProcess, LinesKeepTheirEndsAndTheLastPieceComesAtTheEnd) {
  auto spawned = spawn(command({"lines"}));
  const Outcome run = drain(spawned.events);
  // Only LF ends a line: the CR inside "three\rfour" does not split it, and CR LF is kept as
  // written. The last piece has no line end and gets none added.
  const std::vector<std::string> expected = {"one\n", "two\r\n", "three\rfour\r\n", "partial"};
  EXPECT_EQ(run.lines, expected);
  EXPECT_TRUE(run.termination_last);
  EXPECT_EQ(run.termination, (kit::Termination{0, std::nullopt}));
}

TEST_F(ChildProcess, InputGetsExactlyTheQuitCommand) {
  auto spawned = spawn(command({"stdin"}));
  ASSERT_TRUE(spawned.child.write("quit\n").has_value());
  const Outcome run = drain(spawned.events);
  ASSERT_EQ(run.lines.size(), 1u);
  // Hex makes a line end changed to CR LF, or any extra byte, visible in the comparison.
  EXPECT_EQ(run.lines[0], hex("quit\n") + "\n");
  EXPECT_EQ(run.termination, (kit::Termination{0, std::nullopt}));
}

TEST_F(ChildProcess, ExitCodesAreReportedWithoutASignal) {
  auto spawned = spawn(command({"exit", "42"}));
  const Outcome run = drain(spawned.events);
  EXPECT_EQ(run.termination, (kit::Termination{42, std::nullopt}));
  EXPECT_TRUE(run.termination_last);
}

TEST_F(ChildProcess, KillEndsOnlyThatProcessWithCodeOne) {
  auto spawned = spawn(command({"grandchild"}));
  // Takes just the line with the grandchild's id; drain would wait here for the child's end.
  auto first = spawned.events.next();
  ASSERT_TRUE(first.has_value());
  const auto* lines = std::get_if<kit::OutputLines>(&*first);
  ASSERT_NE(lines, nullptr);
  const auto grandchild_id = static_cast<DWORD>(std::stoul(std::string((*lines)[0])));
  // The open handle keeps the id from being given to another process. The waits below need
  // SYNCHRONIZE, and the cleanup needs PROCESS_TERMINATE.
  const HANDLE grandchild = OpenProcess(
      PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, grandchild_id);
  ASSERT_NE(grandchild, nullptr);

  // kill uses up the child object, hence the move; the events are separate and can still be
  // drained.
  ASSERT_TRUE(std::move(spawned.child).kill().has_value());
  const Outcome run = drain(spawned.events);
  EXPECT_EQ(run.termination, (kit::Termination{1, std::nullopt}));
  // The grandchild was not part of it.
  EXPECT_EQ(WaitForSingleObject(grandchild, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  TerminateProcess(grandchild, 0);
  // TerminateProcess returns before the process is gone, so the test waits for its real end.
  WaitForSingleObject(grandchild, INFINITE);
  CloseHandle(grandchild);
}

// A process that the child started and that keeps the child's output open (an heir) does not
// hold back the child's end: it comes, last, while the heir still runs; what the child wrote
// before its end comes before it.
TEST_F(ChildProcess, ItsEndIsReportedWhileAProcessItStartedKeepsItsOutput) {
  // The child is to exit with code 4, which the termination must show, and not the heir's code.
  auto spawned = spawn(command({"heir", "4"}));
  const Outcome run = drain(spawned.events);
  ASSERT_EQ(run.lines.size(), 1U);
  const auto heir_id = static_cast<DWORD>(std::stoul(run.lines[0]));
  const HANDLE heir = OpenProcess(
      PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, heir_id);
  ASSERT_NE(heir, nullptr);
  // Checked after drain has returned and before the heir is ended, which shows that the end did
  // not wait for the output to be closed.
  EXPECT_EQ(WaitForSingleObject(heir, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  TerminateProcess(heir, 0);
  WaitForSingleObject(heir, INFINITE);
  CloseHandle(heir);
  EXPECT_EQ(run.termination, (kit::Termination{4, std::nullopt}));
  EXPECT_TRUE(run.termination_last);
  EXPECT_EQ(run.errors, "before the end\n");
}

// A program killed outright takes the child it started along (the shell's backend never outlives
// the shell), but not that child's own children.
TEST_F(ChildProcess, EndsWithTheProgramThatStartedItButItsChildrenDoNot) {
  // The program started here starts a child, which starts a grandchild; the program then prints
  // both ids on one line.
  auto spawned = spawn(command({"parent"}));
  auto first = spawned.events.next();
  ASSERT_TRUE(first.has_value());
  const auto* lines = std::get_if<kit::OutputLines>(&*first);
  ASSERT_NE(lines, nullptr);
  std::istringstream ids{std::string((*lines)[0])};
  DWORD child_id = 0;
  DWORD grandchild_id = 0;
  ASSERT_TRUE(ids >> child_id >> grandchild_id) << (*lines)[0];
  constexpr DWORD access = PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE;
  // Both are opened while they run: once the program is killed, the child's id could be free for
  // another process.
  const HANDLE child = OpenProcess(access, FALSE, child_id);
  const HANDLE grandchild = OpenProcess(access, FALSE, grandchild_id);
  ASSERT_NE(child, nullptr);
  ASSERT_NE(grandchild, nullptr);

  ASSERT_TRUE(std::move(spawned.child).kill().has_value());  // the program, killed outright
  (void)drain(spawned.events);
  // The child's end follows the program's with some delay, so it gets up to five seconds.
  EXPECT_EQ(WaitForSingleObject(child, 5000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the child outlived the program that started it";
  // Asked only after the child is known to have ended, so a grandchild that ended with it would
  // show.
  EXPECT_EQ(WaitForSingleObject(grandchild, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the child's own child ended with it";
  for (const HANDLE process : {child, grandchild}) {
    // For the child, which has normally ended by now, this just fails and the wait returns at
    // once.
    TerminateProcess(process, 0);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
  }
}

TEST_F(ChildProcess, WriteAndKillAfterTheChildEndedFailQuietlyOrSucceed) {
  auto spawned = spawn(command({"exit", "0"}));
  const Outcome run = drain(spawned.events);
  ASSERT_EQ(run.termination, (kit::Termination{0, std::nullopt}));
  // The child is gone, so the write must come back as an error, while the kill below counts as
  // done.
  EXPECT_FALSE(spawned.child.write("quit\n").has_value());
  EXPECT_TRUE(std::move(spawned.child).kill().has_value());
}

// The URL tool reads bytes as they are: the C library's text mode would end its input at Ctrl+Z
// (0x1A) and write CR LF line ends.
TEST_F(ChildProcess, TheUrlToolReadsAndWritesBytesAsTheyAre) {
  auto made = processes_.beside_executable("url-parse");
  ASSERT_TRUE(made.has_value());
  auto spawned = spawn(*made);
  // The escape ends at 1A because "y" is not a hex digit.
  ASSERT_TRUE(spawned.child.write("http://a/x\x1Ay\r\nhttp://b/\n").has_value());
  { const kit::Child done = std::move(spawned.child); }  // its end of standard input closes
  // The events do not depend on the child object, so the output can be read after it is destroyed.
  const Outcome run = drain(spawned.events);
  ASSERT_EQ(run.lines.size(), 2U) << run.errors;
  // The CR of the first line is part of its input, and is removed by the URL parser.
  EXPECT_NE(run.lines[0].find(R"("href":"http://a/x%1Ay")"), std::string::npos) << run.lines[0];
  // The second URL shows that reading went on past the 0x1A byte.
  EXPECT_NE(run.lines[1].find(R"("href":"http://b/")"), std::string::npos) << run.lines[1];
  for (const auto& line : run.lines) EXPECT_EQ(line.find('\r'), std::string::npos) << line;
}

}  // namespace
