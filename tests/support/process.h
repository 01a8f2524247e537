// Test support: real child processes, started and watched the way a user's desktop would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::test {

struct ExitStatus {
  std::optional<int> code;    // set when the process exited
  std::optional<int> signal;  // set when a signal ended it
};

struct SpawnOptions {
  std::map<std::string, std::string> env;  // on top of the test's own environment
  std::vector<std::string> unset_env;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::filesystem::path> output;  // stdout and stderr go here (else inherited)
  // Leads a process group of its own, as a shell's job does (a terminal's signals go to it).
  bool own_process_group = false;
};

// A process that the test started; killed with SIGKILL if still running when destroyed.
class Process {
 public:
  static Process start(const std::vector<std::string>& argv, const SpawnOptions& options = {});
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running();
  // Waits for the end, at most `timeout`; nullopt when still running then.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  void kill_now();  // SIGKILL and reap

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

struct CommandResult {
  int status = -1;
  std::string output;  // stdout
};

// Runs a shell command line to its end and returns its standard output.
CommandResult run(const std::string& command_line);

// Polls `predicate` until it holds or `timeout` passes.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(50));

// A fresh folder, removed with everything in it at the end of its scope.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// Whether the process `pid` still runs: an orphan that has ended stays a zombie until its new
// parent reaps it, which not every machine's first process does.
[[nodiscard]] bool process_running(int pid);

}  // namespace qel::test

#include "process_inl.h"
