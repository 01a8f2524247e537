// The installer's helper that finds and ends the processes running from the installation folder:
// its path comparison, and real processes started from a folder of the test's own.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "packaging/windows/processes/folder_processes.h"
#include "programs.h"
#include "support.h"

namespace {

using namespace qel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::setup::comparable_path;
using qel::setup::FolderProcess;
using qel::setup::is_within;

constexpr DWORD end_wait_ms = 10'000;

TEST(FolderProcesses, ComparablePaths) {
  const struct {
    const wchar_t* given;
    const wchar_t* comparable;
  } cases[] = {
      {L"C:\\Users\\A\\Programs\\QEL AI", L"C:\\Users\\A\\Programs\\QEL AI"},
      {L"C:\\Users\\A\\Programs\\QEL AI\\", L"C:\\Users\\A\\Programs\\QEL AI"},
      {L"C:/Users/A/Programs/QEL AI//", L"C:\\Users\\A\\Programs\\QEL AI"},
      {L"\\\\?\\C:\\Users\\A\\node.exe", L"C:\\Users\\A\\node.exe"},
      {L"\\\\?\\UNC\\server\\share\\node.exe", L"\\\\server\\share\\node.exe"},
      {L"\\\\server\\share\\node.exe", L"\\\\server\\share\\node.exe"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(comparable_path(each.given), each.comparable) << utf8(each.given);
  }
}

TEST(FolderProcesses, WhatLiesWithinAFolder) {
  const std::wstring folder = L"C:\\Users\\A\\Programs\\QEL AI";
  const struct {
    const wchar_t* path;
    bool within;
  } cases[] = {
      {L"C:\\Users\\A\\Programs\\QEL AI\\node.exe", true},
      {L"C:\\Users\\A\\Programs\\QEL AI\\app\\tools\\helper.exe", true},
      {L"c:\\users\\a\\programs\\qel ai\\NODE.EXE", true},
      {L"C:\\Users\\A\\Programs\\QEL AI", true},
      // A sibling whose name starts with the folder's.
      {L"C:\\Users\\A\\Programs\\QEL AI 2\\node.exe", false},
      {L"C:\\Users\\A\\Programs\\QEL AIx", false},
      {L"C:\\Users\\A\\Programs\\node.exe", false},
      {L"C:\\Users\\A\\Programs\\QEL A", false},
      {L"D:\\Users\\A\\Programs\\QEL AI\\node.exe", false},
      {L"", false},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(is_within(folder, each.path), each.within) << utf8(each.path);
  }
  EXPECT_FALSE(is_within(L"", L"C:\\node.exe")) << "an empty folder holds nothing";
}

bool has_process(const std::vector<FolderProcess>& processes, DWORD id) {
  return std::ranges::any_of(processes, [&](const FolderProcess& each) { return each.id == id; });
}

// Processes started from a folder (and one from a sibling folder whose name starts with its
// name) are found, named by their executable, left alone when excepted, and ended.
TEST(FolderProcesses, FindsAndEndsTheProcessesRunningFromAFolder) {
  const fs::path scratch = scratch_dir("folder-processes");
  const fs::path folder = scratch / "Install";
  const fs::path sibling = scratch / "Install 2";
  for (const auto& dir : {folder / "bin", sibling}) fs::create_directories(dir);
  fs::copy_file(own_dir() / "qel_child_program.exe", folder / "first.exe");
  fs::copy_file(own_dir() / "qel_child_program.exe", folder / "bin" / "second.exe");
  fs::copy_file(own_dir() / "qel_child_program.exe", sibling / "other.exe");
  {
    StartedProgram first(folder / "first.exe", {L"wait"});
    StartedProgram second(folder / "bin" / "second.exe", {L"wait"});
    StartedProgram other(sibling / "other.exe", {L"wait"});
    ASSERT_TRUE(first.started() && second.started() && other.started());

    // The folder as a user may type it: another case and a trailing separator.
    std::wstring given = folder.native() + L"\\";
    std::ranges::transform(given, given.begin(), [](wchar_t c) { return towupper(c); });
    const auto found = qel::setup::processes_in(given, {});
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->size(), 2u);
    EXPECT_TRUE(has_process(*found, first.id()));
    EXPECT_TRUE(has_process(*found, second.id()));
    EXPECT_FALSE(has_process(*found, other.id()));
    for (const auto& each : *found) {
      EXPECT_TRUE(fs::path(each.path).filename() == "first.exe" ||
                  fs::path(each.path).filename() == "second.exe")
          << utf8(each.path);
    }

    // A file is a folder of one: the processes that run that very file.
    const auto of_file = qel::setup::processes_in((folder / "first.exe").native(), {});
    ASSERT_TRUE(of_file.has_value()) << of_file.error();
    EXPECT_EQ(of_file->size(), 1u);
    EXPECT_TRUE(has_process(*of_file, first.id()));

    const auto excepted = qel::setup::processes_in(folder.native(), {first.id()});
    ASSERT_TRUE(excepted.has_value());
    EXPECT_FALSE(has_process(*excepted, first.id()));
    EXPECT_TRUE(has_process(*excepted, second.id()));

    const auto left = qel::setup::end_processes_in(folder.native(), {second.id()}, end_wait_ms);
    ASSERT_TRUE(left.has_value()) << left.error();
    EXPECT_TRUE(left->empty());
    EXPECT_TRUE(first.exit_code(0).has_value()) << "the process in the folder was ended";
    EXPECT_FALSE(second.exit_code(0).has_value()) << "the excepted one runs on";
    EXPECT_FALSE(other.exit_code(0).has_value()) << "the sibling folder's runs on";
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
}

// A folder with nothing running from it, and one that does not exist, have no processes.
TEST(FolderProcesses, AFolderWithNothingRunningFromItHasNoProcesses) {
  const fs::path scratch = scratch_dir("folder-processes-none");
  for (const auto& folder : {scratch, scratch / "missing"}) {
    const auto found = qel::setup::processes_in(folder.native(), {});
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_TRUE(found->empty()) << utf8(folder.native());
    const auto left = qel::setup::end_processes_in(folder.native(), {}, end_wait_ms);
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->empty());
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
}

// The file goes once no process runs it any more (each that runs it ends only after the removal
// has begun), and then each folder that is empty, even one that a listing held open for a
// moment (under Wine it cannot be deleted meanwhile); a folder with something else in it stays.
TEST(FolderProcesses, RemovesAFileAndItsEmptyFoldersOnceNoProcessRunsIt) {
  const struct {
    const char* what;
    int running;
    bool listed;
  } cases[] = {
      {"nothing runs it", 0, false},
      {"two processes run it", 2, false},
      {"the folder is being listed", 0, true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    const fs::path scratch = scratch_dir("remove-after");
    const fs::path made = scratch / "Programs";
    const fs::path folder = made / "Install";
    const fs::path file = folder / "uninstall.exe";
    fs::create_directories(folder);
    fs::copy_file(own_dir() / "qel_child_program.exe", file);
    fs::create_directories(scratch / "Kept");
    std::ofstream(scratch / "Kept" / "other.txt") << "another's";
    std::vector<std::unique_ptr<StartedProgram>> running;
    for (int i = 0; i < each.running; ++i) {
      running.push_back(std::make_unique<StartedProgram>(file, std::vector<std::wstring>{L"wait"}));
      ASSERT_TRUE(running.back()->started());
    }
    WIN32_FIND_DATAW found{};
    const HANDLE listing =
        each.listed ? FindFirstFileW((folder / "*").c_str(), &found) : INVALID_HANDLE_VALUE;
    ASSERT_EQ(listing != INVALID_HANDLE_VALUE, each.listed);

    auto removal = std::async(std::launch::async, [&] {
      return qel::setup::remove_after(
          file.native(), {folder.native(), made.native(), (scratch / "Kept").native()});
    });
    for (const auto& program : running) {
      const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, program->id());
      TerminateProcess(process, 0);
      CloseHandle(process);
    }
    if (each.listed) {
      EXPECT_TRUE(wait_until([&] { return !fs::exists(file); }, 30s));
      FindClose(listing);
    }
    EXPECT_TRUE(removal.get());
    for (const auto& program : running) EXPECT_TRUE(program->exit_code(0).has_value());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::exists(scratch / "Kept" / "other.txt"));
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }
}

}  // namespace
