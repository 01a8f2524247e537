// A child program for the child-process tests: what it does is chosen by its first argument.
//   args          each further argument on a line of its own, as UTF-8 hex (exact bytes)
//   env NAME...   for each name, "NAME=value" or "NAME unset", then the number of variables
//   cwd           the working directory
//   lines         a fixed mix of LF, CR LF and lone CR line ends, then "partial" with no end
//   stdin         echoes standard input in hex until "quit\n" arrives, then exits 0
//   wait          sleeps until terminated
//   grandchild    starts "wait" detached with no inherited handle, prints its process id, waits
//   heir N        starts "wait" with its own standard output and error inherited, prints the
//                 heir's process id and "before the end" on error output, then exits with code N
//   exit N        exits with code N
//   record FILE ARG...  appends each ARG to FILE as a UTF-8 line (a stand-in for the browser)
//   parent        starts this program in "grandchild" mode through the child-process plugin (as
//                 the shell starts its backend), prints "<its id> <its grandchild's id>", waits
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "kit/process.h"
#include "support.h"

namespace {

using namespace qel::test;

constexpr DWORD forever_step_ms = 1000;

void write_out(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

[[noreturn]] void wait_forever() {
  for (;;) Sleep(forever_step_ms);
}

// Starts this program again in "wait" mode: detached with no inherited handle, or with this
// program's standard output and error as its own. Its process id, or 0 when it did not start.
DWORD start_waiting_copy(bool inherit_output) {
  wchar_t self[MAX_PATH * 4];
  GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  std::wstring line = L"\"" + std::wstring(self) + L"\" wait";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  DWORD flags = CREATE_NO_WINDOW | DETACHED_PROCESS;
  if (inherit_output) {
    flags = CREATE_NO_WINDOW;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    SetHandleInformation(startup.hStdOutput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(startup.hStdError, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION started{};
  if (CreateProcessW(self, line.data(), nullptr, nullptr, inherit_output ? TRUE : FALSE, flags,
                     nullptr, nullptr, &startup, &started) == FALSE) {
    return 0;
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return started.dwProcessId;
}

int count_variables() {
  int count = 0;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) ++count;
  FreeEnvironmentStringsW(block);
  return count;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) write_out(hex(utf8(argv[i])) + "\n");
    return 0;
  }
  if (mode == L"env") {
    for (int i = 2; i < argc; ++i) {
      std::wstring value(32768, L'\0');
      const DWORD length =
          GetEnvironmentVariableW(argv[i], value.data(), static_cast<DWORD>(value.size()));
      if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        write_out(utf8(argv[i]) + " unset\n");
      } else {
        value.resize(length);
        write_out(utf8(argv[i]) + "=" + utf8(value.c_str()) + "\n");
      }
    }
    write_out("count=" + std::to_string(count_variables()) + "\n");
    return 0;
  }
  if (mode == L"cwd") {
    wchar_t dir[MAX_PATH * 4];
    GetCurrentDirectoryW(MAX_PATH * 4, dir);
    write_out(utf8(dir) + "\n");
    return 0;
  }
  if (mode == L"lines") {
    write_out("one\ntwo\r\nthree\rfour\r\n");
    write_out("partial");
    return 0;
  }
  if (mode == L"stdin") {
    std::string received;
    char buffer[256];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &n, nullptr) != FALSE &&
           n > 0) {
      received.append(buffer, n);
      if (received.ends_with("quit\n")) break;
    }
    write_out(hex(received) + "\n");
    return received.ends_with("quit\n") ? 0 : 3;
  }
  if (mode == L"wait") wait_forever();
  if (mode == L"grandchild") {
    const DWORD grandchild = start_waiting_copy(false);
    if (grandchild == 0) return 4;
    write_out(std::to_string(grandchild) + "\n");
    wait_forever();
  }
  if (mode == L"heir" && argc > 2) {
    const DWORD heir = start_waiting_copy(true);
    if (heir == 0) return 4;
    write_out(std::to_string(heir) + "\n");
    DWORD written = 0;
    const std::string before = "before the end\n";
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), before.data(), static_cast<DWORD>(before.size()),
              &written, nullptr);
    return _wtoi(argv[2]);
  }
  if (mode == L"parent") {
    wchar_t self[MAX_PATH * 4];
    GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    auto spawned = kit::Command(std::filesystem::path(self)).arg("grandchild").spawn();
    if (!spawned) return 4;
    const auto first = spawned->events.next();
    const auto* lines = first ? std::get_if<kit::OutputLines>(&*first) : nullptr;
    if (lines == nullptr || lines->empty()) return 4;
    std::string grandchild((*lines)[0]);
    while (!grandchild.empty() && (grandchild.back() == '\n' || grandchild.back() == '\r')) {
      grandchild.pop_back();
    }
    write_out(std::to_string(spawned->child.pid()) + " " + grandchild + "\n");
    wait_forever();
  }
  if (mode == L"exit" && argc > 2) return _wtoi(argv[2]);
  if (mode == L"record" && argc > 2) {
    const HANDLE file = CreateFileW(argv[2], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 5;
    for (int i = 3; i < argc; ++i) {
      const std::string line = utf8(argv[i]) + "\n";
      DWORD written = 0;
      WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    CloseHandle(file);
    return 0;
  }
  return 2;
}
