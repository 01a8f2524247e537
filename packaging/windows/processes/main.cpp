// folder-processes: the installer's helper (run from its temporary folder, never installed).
//   folder-processes list FOLDER REPORT [EXCEPT_ID...]  names the processes running from FOLDER
//   folder-processes end FOLDER REPORT [EXCEPT_ID...]   ends them, names those that would not end
//   folder-processes remove-after FILE [FOLDER...]      once no process runs FILE (however long
//                                                       that takes), deletes it, then each empty
//                                                       FOLDER
// REPORT gets one line for each process named, "<file name> (process <id>)", in UTF-16LE (what
// NSIS's FileReadUTF16LE reads). Exit code: 0 none, 1 some named, 2 the folder could not be
// looked at (or a wrong command line); for remove-after, 0 when the file is gone, 1 otherwise.
#include <windows.h>

#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "folder_processes.h"

namespace {

constexpr int exit_none = 0;
constexpr int exit_named = 1;
constexpr int exit_failed = 2;
// How long an ended process gets to be gone (the system closes its handles and files).
constexpr DWORD end_wait_ms = 10'000;

bool write_report(const wchar_t* file, const std::vector<qel::setup::FolderProcess>& processes) {
  std::wstring text;
  for (const auto& process : processes) {
    text += std::filesystem::path(process.path).filename().native() + L" (process " +
            std::to_wstring(process.id) + L")\r\n";
  }
  const HANDLE out =
      CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const auto bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  const bool done =
      WriteFile(out, text.data(), bytes, &written, nullptr) != FALSE && written == bytes;
  CloseHandle(out);
  return done;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return exit_failed;
  const std::wstring command = argv[1];
  if (command == L"remove-after") {
    const std::vector<std::wstring> folders(argv + 3, argv + argc);
    return qel::setup::remove_after(argv[2], folders) ? exit_none : exit_named;
  }
  if (argc < 4) return exit_failed;
  std::vector<DWORD> except;
  for (int i = 4; i < argc; ++i) {
    wchar_t* end = nullptr;
    const unsigned long id = std::wcstoul(argv[i], &end, 10);
    if (end == argv[i] || *end != L'\0') return exit_failed;
    except.push_back(static_cast<DWORD>(id));
  }
  std::expected<std::vector<qel::setup::FolderProcess>, DWORD> named;
  if (command == L"list") {
    named = qel::setup::processes_in(argv[2], except);
  } else if (command == L"end") {
    named = qel::setup::end_processes_in(argv[2], except, end_wait_ms);
  } else {
    return exit_failed;
  }
  if (!named || !write_report(argv[3], *named)) return exit_failed;
  return named->empty() ? exit_none : exit_named;
}
