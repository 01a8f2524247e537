// The Win32 platform layer's own rules, on Windows (under Wine here): command-line quoting,
// environment blocks, known folders and the resource directory.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "kit/core/plain_path.h"
#include "kit/files.h"
#include "kit/kit.h"
#include "kit/process.h"
#include "kit/src/platform.h"
#include "kit/windows/process_win32.h"

namespace {

// The buffer is far larger than MAX_PATH, so the path of an executable in a deep folder is not cut
// off. GetModuleFileNameW returns the length without the closing NUL, and resize trims the string
// to it; on failure it returns 0 and the result is empty.
std::wstring own_path() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// Compares the text of the two paths, ignoring case, without touching the disk. A different
// separator, a trailing backslash or an extended-length prefix on one side only makes them
// unequal, so callers must bring both to the same form first.
bool same_path_ignoring_case(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                              static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

// --- Command lines ---------------------------------------------------------------------------

struct ArgumentsCase {
  // Also becomes the last part of the test's name, so it must be unique in the list and hold only
  // letters and digits.
  const char* name;
  // The arguments after the program; the test puts the program itself in front.
  std::vector<std::wstring> args;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ArgumentsCase. It makes a failure show the case's short name.
void PrintTo(const ArgumentsCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandLineRoundTrip : public testing::TestWithParam<ArgumentsCase> {};

// What the system's own parser makes of the command line is exactly what was quoted.
TEST_P(CommandLineRoundTrip, CommandLineToArgvWGivesTheArgumentsBack) {
  // The spaces in the program's path matter: unless it is quoted, the parser would end the first
  // argument at "C:\Program".
  const std::wstring program = L"C:\\Program Files\\QEL AI\\node.exe";
  const std::wstring line = kit::platform::command_line(program, GetParam().args);
  int count = 0;
  wchar_t** parsed = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  // The strings lie in the same block as the pointer array, so they are copied out before
  // LocalFree releases both.
  std::vector<std::wstring> got(parsed, parsed + count);
  LocalFree(static_cast<HLOCAL>(parsed));
  std::vector<std::wstring> expected = {program};
  expected.insert(expected.end(), GetParam().args.begin(), GetParam().args.end());
  // Narrowing each wide character is only for the failure message; in the NonAscii case the text
  // shown there is not the real one.
  EXPECT_EQ(got, expected) << "command line: " << std::string(line.begin(), line.end());
}

// The parser halves backslashes only in front of a quote: two and a quote give one backslash and a
// closing or opening quote, three and a quote give one backslash and a literal quote. So "C:\dir
// with space\" needs its last backslash doubled once it is quoted, or that backslash would escape
// the closing quote, while those in "\\server\share\file" must stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Quoting, CommandLineRoundTrip,
    testing::Values(
        ArgumentsCase{"None", {}}, ArgumentsCase{"Plain", {L"one", L"two"}},
        ArgumentsCase{"Empty", {L"", L"x", L""}},
        ArgumentsCase{"Spaces", {L"with space", L" lead", L"trail ", L"\t tab"}},
        ArgumentsCase{"Quotes", {L"\"", L"a\"b", L"\"quoted\"", L"\"\""}},
        ArgumentsCase{"TrailingBackslashes",
                      {L"C:\\dir\\", L"C:\\dir with space\\", L"\\\\", L"x\\\\\\"}},
        ArgumentsCase{"BackslashesBeforeQuotes", {L"a\\\"b", L"a\\\\\"b", L"\\\"", L"\\\\\"\\"}},
        ArgumentsCase{"BackslashesElsewhere", {L"\\\\server\\share\\file", L"a\\b c"}},
        ArgumentsCase{"NonAscii", {L"caf\u00e9", L"\u65e5\u672c \u8a9e", L"\U0001F600 x"}},
        ArgumentsCase{"Separators", {L"a|b", L"&&", L"%PATH%", L"^"}}),
    [](const testing::TestParamInfo<ArgumentsCase>& param_info) {
      return std::string(param_info.param.name);
    });

// --- Environment blocks ----------------------------------------------------------------------

std::vector<std::wstring> entries_of(const std::wstring& block) {
  // Splits the block at its NULs and stops at the first empty entry, which marks the end: "A=1",
  // NUL, "b=2", NUL, NUL gives two entries. Whatever follows the first empty entry is not seen, so
  // the closing NULs need a check of their own.
  std::vector<std::wstring> out;
  std::size_t start = 0;
  while (start < block.size() && block[start] != L'\0') {
    const std::size_t end = block.find(L'\0', start);
    out.push_back(block.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(EnvironmentBlock, OverridesReplaceNamesInAnyCaseAndTheBlockIsSortedAndTerminated) {
  // The parent is out of order on purpose. "=C:" is the form in which Windows keeps a drive's
  // current directory: its name begins with "=", so the name must not be cut at the first "=".
  const std::vector<std::wstring> parent = {
      L"Path=C:\\bin", L"b=2", L"=C:=C:\\work", L"A=1", L"qel_site=outside", L"_under=3"};
  const std::wstring block = kit::platform::environment_block(
      parent, {{L"QEL_SITE", L"https://qel.ai"}, {L"PATH", L"C:\\other"}, {L"new", L"4"}});
  // Names compare as upper case, in code-unit order: "=" < letters < "_".
  const std::vector<std::wstring> expected = {
      L"=C:=C:\\work", L"A=1", L"b=2", L"new=4", L"PATH=C:\\other", L"QEL_SITE=https://qel.ai",
      L"_under=3"};
  EXPECT_EQ(entries_of(block), expected);
  // Guards the two index expressions below, which would run past the front of a shorter block.
  ASSERT_GE(block.size(), 2u);
  EXPECT_EQ(block[block.size() - 1], L'\0');
  EXPECT_EQ(block[block.size() - 2], L'\0');
}

TEST(EnvironmentBlock, ALaterOverrideOfTheSameNameWins) {
  // The two names differ only in case, so one entry is left, with the spelling and the value of
  // the later one. It sorts before X although it was added after it.
  const std::wstring block =
      kit::platform::environment_block({L"X=0"}, {{L"name", L"1"}, {L"NAME", L"2"}});
  EXPECT_EQ(entries_of(block), (std::vector<std::wstring>{L"NAME=2", L"X=0"}));
}

TEST(EnvironmentBlock, AnEmptyEnvironmentIsTwoNuls) {
  // The expected string is built by count, because a literal converted to a string would stop at
  // its first NUL and compare as empty.
  EXPECT_EQ(kit::platform::environment_block({}, {}), std::wstring(2, L'\0'));
}

// --- Paths -----------------------------------------------------------------------------------

TEST(Paths, ResourceDirIsTheExecutablesFolderWhosePlainFormNamesTheSameFolder) {
  const auto dir = kit::platform::resource_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  // The canonical path comes in extended-length form; the plain form is the ordinary one.
  EXPECT_TRUE(dir->native().starts_with(L"\\\\?\\")) << dir->string();
  const auto plain = kit::core::plain_form(*dir);
  EXPECT_FALSE(plain.native().starts_with(L"\\\\?\\"));
  EXPECT_TRUE(same_path_ignoring_case(plain, std::filesystem::path(own_path()).parent_path()))
      << plain.string();
  EXPECT_TRUE(std::filesystem::is_directory(plain));
}

TEST(Paths, KnownFoldersAreAbsoluteAndTheDataFolderIsNamedAfterTheIdentifier) {
  // The name and the identifier differ, so the check on the folder's last part shows which of the
  // two was used.
  const kit::Identity identity{"QEL AI", "1.5.2", "ai.qel.desktop"};
  const auto data = kit::platform::app_data_dir(identity);
  ASSERT_TRUE(data.has_value()) << data.error().message;
  EXPECT_TRUE(data->is_absolute());
  EXPECT_EQ(data->filename(), "ai.qel.desktop");
  // Only the parent has to exist: nothing in this test creates the data folder itself.
  EXPECT_TRUE(std::filesystem::is_directory(data->parent_path())) << data->string();
  // Already ordinary: the plain form changes nothing.
  EXPECT_EQ(kit::core::plain_form(*data), *data);

  const auto downloads = kit::platform::download_dir();
  ASSERT_TRUE(downloads.has_value()) << downloads.error().message;
  EXPECT_TRUE(downloads->is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(*downloads)) << downloads->string();
}

// --- Appending to a shared file ----------------------------------------------------------------

TEST(AppendToFile, WorksWhileAnotherProgramHoldsTheFileForReadingWritingAndDeleting) {
  wchar_t temp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
  // The process id keeps test runs at the same time out of each other's file.
  const auto path = std::filesystem::path(temp) /
                    ("qel-append-" + std::to_string(GetCurrentProcessId()) + ".log");
  std::filesystem::remove(path);
  const std::array<std::string_view, 2> first = {"tail ", "line 1\n"};
  ASSERT_TRUE(kit::append_to_file(path, first).has_value());

  // Another program reads it and may delete it while this one appends.
  const HANDLE other = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  const std::array<std::string_view, 1> second = {"line 2\n"};
  // The other handle already has read, write and delete access, so this open fails with a sharing
  // violation unless append_to_file shares all three as well.
  const auto appended = kit::append_to_file(path, second);
  EXPECT_TRUE(appended.has_value()) << appended.error().message;
  char buffer[64] = {};
  DWORD read = 0;
  // The other handle has not read yet, so it starts at the beginning and sees both appends: 12
  // bytes and 7 bytes, 19 in all, well within the buffer.
  ASSERT_TRUE(ReadFile(other, buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "tail line 1\nline 2\n");
  // Closed before the removal below, so that a handle still open then could only be one left by
  // append_to_file.
  CloseHandle(other);

  // And the file is removable while the shell would have it open: nothing holds it after.
  EXPECT_TRUE(std::filesystem::remove(path));
}

// --- Install folders longer than the classic limit
// ------------------------------------------------

std::vector<std::string> output_lines(kit::Spawned& spawned) {
  // Reads until the events end, which also waits for the program to finish. Each line is copied
  // because the views point into the batch, which goes away with its event; error output and the
  // termination are dropped.
  std::vector<std::string> lines;
  while (auto event = spawned.events.next()) {
    if (const auto* batch = std::get_if<kit::OutputLines>(&*event)) {
      for (const std::string_view line : *batch) lines.emplace_back(line);
    }
  }
  return lines;
}

// Whether this runs under Wine, which exports its own version function from ntdll.
bool under_wine() {
  // ntdll is loaded in every process, so this only looks it up, and the handle must not be freed.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(Paths, AnInstallFolderLongerThan260CharactersKeepsWorking) {
  wchar_t temp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
  // The extended-length prefix lifts the MAX_PATH limit for the calls below. GetTempPathW ends its
  // result with a backslash, so the folder name follows directly.
  std::wstring dir =
      std::wstring(L"\\\\?\\") + temp + L"qel-long-" + std::to_wstring(GetCurrentProcessId());
  // Kept before the path grows, so that the cleanup removes the whole tree. Each round adds 61
  // characters: a root of 50 grows to 111, 172, 233, 294 and then 355, where the loop stops. No
  // single name is longer than 60, because the limit on one name stays at 255.
  const std::wstring root = dir;
  while (dir.size() < 300) dir += L"\\" + std::wstring(60, L'd');
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  const auto here = std::filesystem::path(own_path()).parent_path();
  for (const auto* name : {L"qel_path_probe.exe", L"qel_child_program.exe"}) {
    ASSERT_TRUE(CopyFileW((here / name).c_str(), (dir + L"\\" + name).c_str(), FALSE)) << name;
  }

  auto probe = kit::Command(dir + L"\\qel_path_probe.exe").spawn();
  // Only Wine is excused; on Windows a failed start goes on to the assertion below and fails the
  // test.
  if (!probe.has_value() && under_wine()) {
    // Wine 8 starts programs by extended-length paths, but not by ones this long ("file not
    // found"): this case is for a run on Windows.
    std::error_code ignored;
    // GTEST_SKIP returns from the test, so the tree has to be removed first.
    std::filesystem::remove_all(root, ignored);
    GTEST_SKIP() << "Wine cannot start a program from beyond the classic path limit: "
                 << probe.error().message;
  }
  ASSERT_TRUE(probe.has_value()) << probe.error().message;
  const auto lines = output_lines(*probe);
  // One line each for the resource directory, its plain form and the "node" program.
  ASSERT_EQ(lines.size(), 3u);
  // The resource directory stays in extended-length form: its plain form would be too long.
  EXPECT_TRUE(
      same_path_ignoring_case(std::filesystem::path(lines[0].substr(0, lines[0].size() - 1)), dir));
  EXPECT_EQ(lines[1], lines[0]);
  // No node.exe was copied here: beside_executable builds the path without asking whether the file
  // exists, so the probe still prints its third line.
  EXPECT_TRUE(same_path_ignoring_case(
      std::filesystem::path(lines[2].substr(0, lines[2].size() - 1)), dir + L"\\node.exe"));

  // And a program beside it starts from there.
  const kit::ChildProcesses processes{std::filesystem::path(dir.substr(4))};
  auto command = processes.beside_executable("qel_child_program");
  ASSERT_TRUE(command.has_value());
  command->arg("exit").arg("7");
  auto child = command->spawn();
  ASSERT_TRUE(child.has_value()) << child.error().message;
  std::optional<kit::Termination> end;
  while (auto event = child->events.next()) {
    if (const auto* t = std::get_if<kit::Termination>(&*event)) end = *t;
  }
  // If no termination came, the optional is empty and the comparison simply fails.
  EXPECT_EQ(end, (kit::Termination{7, std::nullopt}));
  std::error_code ignored;
  // Runs after the child has ended, since Windows does not delete the file of a running program.
  // Errors are ignored: a leftover folder does not fail the test.
  std::filesystem::remove_all(root, ignored);
}

}  // namespace
