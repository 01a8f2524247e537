// The built qel-ai.exe on the virtual desktop under Wine: it launches the demonstration backend
// under the Node.js for Windows beside it, and stops it with "quit" when its window closes.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "kit/windows/process_win32.h"
#include "support.h"

namespace {

using namespace qel::test;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds for what normally takes a second or two; a loaded machine under Wine is slow.
constexpr auto appear_limit = 90s;
constexpr auto poll_step = 100ms;
constexpr DWORD exit_limit_ms = 30'000;
constexpr int startup_failure_status = 101;
constexpr wchar_t kit_window_class[] = L"QelKitWindow";
constexpr wchar_t main_window_title[] = L"QEL AI";

template <class Condition>
bool wait_until(Condition condition, Clock::duration limit) {
  const auto give_up = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(poll_step);
  }
  return true;
}

// The first child process of `parent` named `name`, or 0.
DWORD child_of(DWORD parent, std::wstring_view name) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  DWORD found = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more != FALSE && found == 0;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == parent &&
        CompareStringOrdinal(entry.szExeFile, -1, name.data(), static_cast<int>(name.size()),
                             TRUE) == CSTR_EQUAL) {
      found = entry.th32ProcessID;
    }
  }
  CloseHandle(snapshot);
  return found;
}

struct Started {
  HANDLE process = nullptr;
  DWORD id = 0;
};

Started start(const std::filesystem::path& program) {
  std::wstring line = kit::platform::command_line(program.native(), {});
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &started) == FALSE) {
    return {};
  }
  CloseHandle(started.hThread);
  return {started.hProcess, started.dwProcessId};
}

std::optional<DWORD> exit_code(HANDLE process, DWORD limit_ms) {
  if (WaitForSingleObject(process, limit_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return code;
}

void end(HANDLE process) {
  if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
  }
  CloseHandle(process);
}

TEST(Program, LaunchesTheBackendAndStopsItWithQuitWhenTheWindowCloses) {
  ASSERT_TRUE(std::filesystem::exists(own_dir() / "node.exe"));
  const Started shell = start(own_dir() / "qel-ai.exe");
  ASSERT_NE(shell.process, nullptr);

  HWND window = nullptr;
  EXPECT_TRUE(wait_until(
      [&] { return (window = FindWindowW(kit_window_class, main_window_title)) != nullptr; },
      appear_limit));
  DWORD backend_id = 0;
  EXPECT_TRUE(wait_until([&] { return (backend_id = child_of(shell.id, L"node.exe")) != 0; },
                         appear_limit));
  const HANDLE backend =
      backend_id == 0
          ? nullptr
          : OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, backend_id);
  ASSERT_NE(window, nullptr);
  ASSERT_NE(backend, nullptr);
  // Long enough for Node.js to start and read its input: "quit" is only heard by a running one.
  std::this_thread::sleep_for(5s);

  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(exit_code(shell.process, exit_limit_ms), std::optional<DWORD>(0));
  // The backend ended by itself on "quit" (a terminated one reports 1).
  EXPECT_EQ(exit_code(backend, exit_limit_ms), std::optional<DWORD>(0));
  CloseHandle(backend);
  end(shell.process);
}

TEST(Program, DoesNotStartWithoutNodeBesideIt) {
  wchar_t temp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
  const auto dir =
      std::filesystem::path(temp) / ("qel-alone-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(own_dir() / "qel-ai.exe", dir / "qel-ai.exe",
                             std::filesystem::copy_options::overwrite_existing);
  const Started shell = start(dir / "qel-ai.exe");
  ASSERT_NE(shell.process, nullptr);
  EXPECT_EQ(exit_code(shell.process, exit_limit_ms), std::optional<DWORD>(startup_failure_status));
  end(shell.process);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
