#include "folder_processes.h"

#include <tlhelp32.h>

#include <algorithm>
#include <memory>

namespace qel::setup {

namespace {

// Rounds of ending: each catches what the previous one's processes started while ending.
constexpr int end_rounds = 5;
// A file or folder whose process has just ended may stay in use for a moment (a scanner looking
// at it, a window listing the folder).
constexpr int delete_tries = 50;
constexpr DWORD delete_step_ms = 100;

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

bool separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

std::wstring long_form(const std::wstring& path) {
  const DWORD needed = GetLongPathNameW(path.c_str(), nullptr, 0);
  if (needed == 0) return path;
  std::wstring out(needed, L'\0');
  const DWORD length = GetLongPathNameW(path.c_str(), out.data(), needed);
  if (length == 0 || length >= needed) return path;
  out.resize(length);
  return out;
}

std::wstring image_path(HANDLE process) {
  std::wstring path(32768, L'\0');
  auto size = static_cast<DWORD>(path.size());
  if (QueryFullProcessImageNameW(process, 0, path.data(), &size) == FALSE) return {};
  path.resize(size);
  return path;
}

// A process found running from the folder, with the handle it was found through, so that the
// one ended is the one named (a process id may be reused once its process is gone).
struct Found {
  FolderProcess process;
  OwnedHandle handle;
};

std::expected<std::vector<Found>, DWORD> find_in(const std::wstring& folder,
                                                 const std::vector<DWORD>& except, DWORD access) {
  const OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return std::unexpected(GetLastError());
  std::vector<Found> found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more != FALSE;
       more = Process32NextW(snapshot.get(), &entry)) {
    const DWORD id = entry.th32ProcessID;
    if (id == 0 || id == self || std::ranges::find(except, id) != except.end()) continue;
    // A process this user may not query (another user's, or a protected one) is not this
    // user's installation's to end; whatever it holds shows when the files are written.
    OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | access, FALSE, id));
    if (process == nullptr) continue;
    const std::wstring path = image_path(process.get());
    if (path.empty()) continue;
    if (!is_within(folder, comparable_path(long_form(path)))) continue;
    found.push_back({{id, path}, std::move(process)});
  }
  return found;
}

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
         (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND);
}

// Tries `done` until it says so, at most delete_tries times; whether it did.
template <typename Attempt>
bool retried(Attempt done) {
  for (int i = 0; i < delete_tries; ++i) {
    if (done()) return true;
    Sleep(delete_step_ms);
  }
  return false;
}

// Returns once no process runs `file` (resolved), however long that takes. A process that has
// ended may still be listed for a moment: only those still running are waited for.
void wait_until_none_runs(const std::wstring& file) {
  for (;;) {
    auto found = find_in(file, {}, SYNCHRONIZE);
    if (!found) return;
    bool waited = false;
    for (auto& each : *found) {
      if (WaitForSingleObject(each.handle.get(), 0) != WAIT_TIMEOUT) continue;
      WaitForSingleObject(each.handle.get(), INFINITE);
      waited = true;
    }
    if (!waited) return;
  }
}

}  // namespace

std::wstring comparable_path(std::wstring_view path) {
  std::wstring out(path);
  std::ranges::replace(out, L'/', L'\\');
  if (out.starts_with(L"\\\\?\\UNC\\")) {
    out = L"\\\\" + out.substr(8);
  } else if (out.starts_with(L"\\\\?\\")) {
    out.erase(0, 4);
  }
  while (!out.empty() && separator(out.back())) out.pop_back();
  return out;
}

bool is_within(std::wstring_view folder, std::wstring_view path) {
  if (folder.empty() || path.size() < folder.size()) return false;
  if (path.size() > folder.size() && path[folder.size()] != L'\\') return false;
  return CompareStringOrdinal(folder.data(), static_cast<int>(folder.size()), path.data(),
                              static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

std::expected<std::wstring, DWORD> resolved_folder(std::wstring_view folder) {
  const std::wstring given(folder);
  const DWORD needed = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::unexpected(GetLastError());
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(given.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return std::unexpected(GetLastError());
  full.resize(length);
  std::wstring out = comparable_path(long_form(full));
  if (out.empty()) return std::unexpected(static_cast<DWORD>(ERROR_BAD_PATHNAME));
  return out;
}

std::expected<std::vector<FolderProcess>, DWORD> processes_in(std::wstring_view folder,
                                                              const std::vector<DWORD>& except) {
  const auto resolved = resolved_folder(folder);
  if (!resolved) return std::unexpected(resolved.error());
  auto found = find_in(*resolved, except, 0);
  if (!found) return std::unexpected(found.error());
  std::vector<FolderProcess> out;
  for (auto& each : *found) out.push_back(std::move(each.process));
  return out;
}

std::expected<std::vector<FolderProcess>, DWORD> end_processes_in(std::wstring_view folder,
                                                                  const std::vector<DWORD>& except,
                                                                  DWORD wait_ms) {
  const auto resolved = resolved_folder(folder);
  if (!resolved) return std::unexpected(resolved.error());
  for (int round = 0; round < end_rounds; ++round) {
    auto found = find_in(*resolved, except, PROCESS_TERMINATE | SYNCHRONIZE);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) break;
    for (auto& each : *found) TerminateProcess(each.handle.get(), 1);
    for (auto& each : *found) WaitForSingleObject(each.handle.get(), wait_ms);
  }
  return processes_in(*resolved, except);
}

bool remove_after(std::wstring_view file, const std::vector<std::wstring>& folders) {
  if (const auto resolved = resolved_folder(file)) wait_until_none_runs(*resolved);
  const std::wstring path(file);
  // DeleteFileW only marks a file that is still open somewhere: it goes with the last handle.
  const bool file_gone = retried([&] {
    DeleteFileW(path.c_str());
    return !exists(path);
  });
  for (const auto& folder : folders) {
    retried([&] {
      if (RemoveDirectoryW(folder.c_str()) != FALSE) return !exists(folder);
      // Not empty (something else is in it) or gone: it stays as it is. Only a folder that is
      // open somewhere without sharing its deletion is tried again.
      return GetLastError() != ERROR_SHARING_VIOLATION;
    });
  }
  return file_gone;
}

}  // namespace qel::setup
