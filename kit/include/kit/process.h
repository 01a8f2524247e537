// The child-process plugin: start a program shipped beside the executable with its standard
// streams piped, read what it writes as events, write to its input, and end it.
//
// Events of one child arrive in order on a bounded channel. Standard output comes as lines
// (see kit/core/lines.h): one event holds all the complete lines of one read, in order, so a
// chatty child costs one event per read rather than one per line. A line longer than
// `max_output_line` cannot be a protocol line and is dropped as it streams past. Error output
// comes as raw pieces of at most `read_chunk` bytes, exactly as read, so that no amount of it is
// ever gathered. The termination comes last, after both streams have ended, and then the channel
// closes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kit/core/lines.h"
#include "kit/kit.h"
#include "kit/task.h"

namespace kit {

inline constexpr std::size_t max_output_line = std::size_t{1024} * 1024;
inline constexpr std::size_t read_chunk = std::size_t{128} * 1024;
// Bytes of output waiting for the consumer before the readers pause (each event also counts
// `process_event_overhead`): two read-sized pieces of error output or batches of output lines.
inline constexpr std::size_t process_event_budget = 2 * read_chunk;
inline constexpr std::size_t process_event_overhead = 64;

// One or more complete lines of standard output, in order, each with its terminator: iterate
// it for the lines as string views.
using OutputLines = core::LineBatch;
struct ErrorOutput {
  std::string bytes;  // a piece of error output as read; may split lines and characters
};
struct ProcessError {
  std::string message;  // reading a stream or waiting for the process failed
};
struct Termination {
  std::optional<int> code;    // exit status when the process exited
  std::optional<int> signal;  // the signal that ended it
  friend bool operator==(const Termination&, const Termination&) = default;
};

using ProcessEvent = std::variant<OutputLines, ErrorOutput, ProcessError, Termination>;
using ProcessEvents = Receiver<ProcessEvent>;

namespace detail {
struct ChildState;
}

// A started child. Dropping it closes the child's standard input; the process keeps running.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] int pid() const;
  // Writes all of `bytes` to the child's standard input.
  [[nodiscard]] Result<void> write(std::string_view bytes);
  // Ends that process alone (its own children are left alone) and waits until it has ended.
  // A child that has already ended counts as success. Closes standard input.
  [[nodiscard]] Result<void> kill() &&;

  explicit Child(std::shared_ptr<detail::ChildState> state);

 private:
  void close_input() noexcept;
  std::shared_ptr<detail::ChildState> state_;
};

struct Spawned {
  ProcessEvents events;
  Child child;
};

// What to start: a program, its arguments and the environment changes. The working directory
// is inherited; the environment is the parent's with `env` entries set on top.
class Command {
 public:
  explicit Command(std::filesystem::path program) : program_(std::move(program)) {}

  Command& arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
  }
  // Sets a variable, replacing an inherited one of the same name.
  Command& env(std::string name, std::string value) {
    env_.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  [[nodiscard]] const std::filesystem::path& program() const { return program_; }
  [[nodiscard]] const std::vector<std::string>& args() const { return args_; }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& envs() const {
    return env_;
  }

  // Starts the program with three pipes and no other inherited descriptor.
  [[nodiscard]] Result<Spawned> spawn() const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
};

// The plugin. Programs are looked for in one directory only, by default the running
// executable's; the PATH is never searched.
class ChildProcesses final : public Plugin {
 public:
  ChildProcesses() = default;
  // For tests: look for programs in `program_dir` instead.
  explicit ChildProcesses(std::filesystem::path program_dir)
      : program_dir_(std::move(program_dir)) {}

  [[nodiscard]] std::string_view name() const override { return "child-processes"; }
  [[nodiscard]] Result<void> setup(const AppHandle& app) override;

  // A command for `name` in the program directory; the platform adds its executable suffix.
  [[nodiscard]] Result<Command> beside_executable(std::string_view name) const;

 private:
  std::optional<std::filesystem::path> program_dir_;
};

}  // namespace kit
