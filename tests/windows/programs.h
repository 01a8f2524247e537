// Programs that the Windows tests start, and waiting for what they do.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/windows/process_win32.h"

namespace qel::test {

inline constexpr std::chrono::milliseconds default_poll_step{50};

// Polls `condition` until it holds (true) or `limit` has passed (false).
template <class Condition>
bool wait_until(Condition condition, std::chrono::steady_clock::duration limit,
                std::chrono::steady_clock::duration step = default_poll_step) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

using Environment = std::vector<std::pair<std::wstring, std::wstring>>;

// A program started by a test, in the test's working directory, with `environment` added to
// the test's own and its standard output and error going to `output` (empty: left unset); ended
// (terminated if need be) with the object.
class StartedProgram {
 public:
  explicit StartedProgram(const std::filesystem::path& program,
                          const std::vector<std::wstring>& args = {},
                          const Environment& environment = {},
                          const std::filesystem::path& output_file = {}) {
    for (const auto& [name, value] : environment) {
      SetEnvironmentVariableW(name.c_str(), value.c_str());
    }
    std::wstring line = kit::platform::command_line(program.native(), args);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    HANDLE output = INVALID_HANDLE_VALUE;
    if (!output_file.empty()) {
      // Only the file is passed on, none of this test's own streams: Wine's helper processes
      // that the program may start (a file manager) would keep the test's output open.
      for (const DWORD stream : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        SetHandleInformation(GetStdHandle(stream), HANDLE_FLAG_INHERIT, 0);
      }
      SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      output = CreateFileW(output_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdOutput = output;
      startup.hStdError = output;
    }
    PROCESS_INFORMATION started{};
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr,
                       output != INVALID_HANDLE_VALUE ? TRUE : FALSE, 0, nullptr, nullptr, &startup,
                       &started) != FALSE) {
      CloseHandle(started.hThread);
      process_ = started.hProcess;
      id_ = started.dwProcessId;
    }
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    for (const auto& [name, value] : environment) {
      SetEnvironmentVariableW(name.c_str(), nullptr);
    }
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  ~StartedProgram() {
    if (process_ == nullptr) return;
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, INFINITE);
    }
    CloseHandle(process_);
  }

  [[nodiscard]] bool started() const { return process_ != nullptr; }
  [[nodiscard]] DWORD id() const { return id_; }
  // The exit code once ended within `limit_ms`; nothing otherwise.
  [[nodiscard]] std::optional<DWORD> exit_code(DWORD limit_ms) const {
    if (WaitForSingleObject(process_, limit_ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
};

}  // namespace qel::test
