// Programs that the Windows tests start, waiting for what they do, and what they leave: files,
// known folders, processes, windows and the addresses handed to the browser.
#pragma once

#include <windows.h>

#include <shlobj.h>
#include <tlhelp32.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kit/windows/process_win32.h"
#include "support.h"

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
                          const std::filesystem::path& output_file = {},
                          const std::filesystem::path& working_dir = {}) {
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
                       output != INVALID_HANDLE_VALUE ? TRUE : FALSE, 0, nullptr,
                       working_dir.empty() ? nullptr : working_dir.c_str(), &startup,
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

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::filesystem::path known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path))) out = path;
  CoTaskMemFree(path);
  return out;
}

// The first child process of `parent` named `name`, or 0.
inline DWORD child_of(DWORD parent, std::wstring_view name) {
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

inline constexpr wchar_t kit_window_class[] = L"QelKitWindow";
inline constexpr wchar_t main_window_title[] = L"QEL AI";

// The main window of process `id`, or null.
inline HWND main_window_of(DWORD id) {
  for (HWND window = FindWindowW(kit_window_class, main_window_title); window != nullptr;
       window = FindWindowExW(nullptr, window, kit_window_class, main_window_title)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == id) return window;
  }
  return nullptr;
}

// The message box (a dialog of the system's class "#32770") that process `id` shows, or null.
inline HWND message_box_of(DWORD id) {
  for (HWND box = FindWindowW(L"#32770", nullptr); box != nullptr;
       box = FindWindowExW(nullptr, box, L"#32770", nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(box, &owner);
    if (owner == id && IsWindowVisible(box) != FALSE) return box;
  }
  return nullptr;
}

// What a message box says: its title and the texts of its static controls, one a line.
inline std::string message_box_text(HWND box) {
  const auto text_of = [](HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return utf8(text);
  };
  std::string out = text_of(box) + "\n";
  for (HWND child = FindWindowExW(box, nullptr, L"Static", nullptr); child != nullptr;
       child = FindWindowExW(box, child, L"Static", nullptr)) {
    const std::string text = text_of(child);
    if (!text.empty()) out += text + "\n";
  }
  return out;
}

// Waits up to `limit` for `program` to end, closing each message box it shows as a user would:
// with its OK button, or where it asks, with the `answer` button (No unless told). The boxes'
// texts go to `boxes`. The exit code, if it ended.
inline std::optional<DWORD> end_closing_message_boxes(const StartedProgram& program,
                                                      std::chrono::milliseconds limit,
                                                      std::vector<std::string>& boxes,
                                                      const std::function<void()>& each_turn = {},
                                                      int answer = IDNO) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  std::optional<DWORD> code;
  while (!(code = program.exit_code(0)) && std::chrono::steady_clock::now() < give_up) {
    if (each_turn) each_turn();
    if (const HWND box = message_box_of(program.id())) {
      boxes.push_back(message_box_text(box));
      HWND button = GetDlgItem(box, IDOK);
      if (button == nullptr) button = GetDlgItem(box, answer);
      SendMessageW(button, BM_CLICK, 0, 0);
    }
    Sleep(20);
  }
  return code;
}

// A folder of its own for one test, removed afterwards.
inline std::filesystem::path scratch_dir(std::string_view what) {
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  auto dir = std::filesystem::path(temp) /
             ("qel-" + std::string(what) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(GetTickCount64()));
  std::filesystem::create_directories(dir);
  return dir;
}

// The schemes the program hands to the browser or mail program.
inline constexpr std::array<std::wstring_view, 3> handed_schemes = {L"http", L"https", L"mailto"};

// This prefix's handler of web and mail addresses: the child program's recorder, which
// appends each address it is given to a file.
class BrowserRecorder {
 public:
  explicit BrowserRecorder(std::filesystem::path file) : file_(std::move(file)) {
    const std::wstring command = L"\"" + (own_dir() / "qel_child_program.exe").native() +
                                 L"\" record \"" + file_.native() + L"\" \"%1\"";
    for (const auto scheme : handed_schemes) {
      const std::wstring key =
          L"Software\\Classes\\" + std::wstring(scheme) + L"\\shell\\open\\command";
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, command.c_str(),
                      static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    }
  }
  // The addresses handed over so far, waiting until there are at least `expected`.
  [[nodiscard]] std::vector<std::string> addresses(std::size_t expected) const {
    using namespace std::chrono_literals;
    std::vector<std::string> out;
    wait_until(
        [&] {
          out.clear();
          std::istringstream lines(read_file(file_));
          for (std::string line; std::getline(lines, line);) out.push_back(line);
          return out.size() >= expected;
        },
        expected == 0 ? 0s : 20s);
    return out;
  }

 private:
  std::filesystem::path file_;
};

}  // namespace qel::test
