// The processes whose executable lies in a folder, for the installer: Windows keeps a running
// program's executable (and the libraries it loaded) from being replaced or removed, so every
// such process must have ended before an upgrade or an uninstall touches the folder.
//
// Found with the Toolhelp snapshot and each process's image path (QueryFullProcessImageNameW):
// the Restart Manager would also name processes that merely hold a file open, but Wine's is a
// stub that never reports one, and only the processes running from the folder are ours to end.
#pragma once

#include <windows.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qel::setup {

struct FolderProcess {
  DWORD id = 0;
  std::wstring path;  // the executable, as Windows reports it
};

// `path` in a form that compares with another of the same kind: without the \\?\ prefix, with
// backslashes and without trailing separators.
std::wstring comparable_path(std::wstring_view path);

// Whether `path` is `folder` itself or lies anywhere under it, both in comparable form; Windows
// file names compare without regard to case.
bool is_within(std::wstring_view folder, std::wstring_view path);

// The full, long form of `folder` (which need not exist), comparable.
std::expected<std::wstring, DWORD> resolved_folder(std::wstring_view folder);

// The running processes whose executable is in `folder` (resolved), or is `folder` when that
// names a file, but none of `except` nor this process.
std::expected<std::vector<FolderProcess>, DWORD> processes_in(std::wstring_view folder,
                                                              const std::vector<DWORD>& except);

// Ends every process that runs from `folder` (but none of `except`), again while new ones appear
// (a program's child may start as its parent ends), waiting up to `wait_ms` for each to be gone.
// The processes that could not be ended.
std::expected<std::vector<FolderProcess>, DWORD> end_processes_in(std::wstring_view folder,
                                                                  const std::vector<DWORD>& except,
                                                                  DWORD wait_ms);

// Once no process runs `file` any more, deletes it and then removes each of `folders` in order,
// each only if it is empty: what an uninstaller run from the installation folder cannot do
// itself, as Windows keeps a running program's file from being deleted. The processes are found
// by their image path, as processes_in finds them: whichever runs the file is waited for (the
// uninstaller run in place, or the first run of one that goes on from a copy in the temporary
// folder), never one that has only been given an ended one's id, and for as long as it runs (an
// uninstaller with its window ends when its user closes it). Whether the file is gone (a folder
// that something else is in stays, and does not count).
bool remove_after(std::wstring_view file, const std::vector<std::wstring>& folders);

}  // namespace qel::setup
