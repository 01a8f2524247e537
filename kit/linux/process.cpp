// Linux child processes for the child-process plugin.
//
// How it works: `spawn` makes three pipes (close-on-exec on the parent's ends) and starts the
// program with posix_spawn: the pipes become descriptors 0-2, every other descriptor is closed
// (addclosefrom), the signal mask is cleared and every signal disposition reset, the child leads
// a process group of its own (a terminal's Ctrl+C or hang-up, sent to the program's group, reaches
// the program alone, which then ends its children its own way), and the environment is the
// parent's with the overrides set on top. No shell and no PATH search: the
// program is an absolute path. Three detached threads own the parent's side: one reads standard
// output into one batch of lines per read, one reads error output in pieces, one waits for the
// process. The waiter first waits without reaping (waitid with WNOWAIT), so the pid cannot be
// reused while `kill` may still signal it; it then reaps under the state's lock, waits for both
// readers to finish (for a short while: a process the child started may keep the pipes) and
// sends the termination last; the readers' later output is dropped. Writes to standard input block
// SIGPIPE on the writing thread only, so a child that has gone away yields an error, not a dead
// shell.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../src/process_common.h"
#include "kit/core/lines.h"
#include "kit/process.h"
#include "own_variables.h"

extern char** environ;  // NOLINT: the process environment, as POSIX declares it

namespace kit {

namespace detail {

struct ChildState {
  pid_t pid = -1;
  std::mutex mutex;
  std::condition_variable changed;
  bool reaped = false;  // the pid is no longer ours to signal
  int open_streams = 2;
  EventGate gate;  // the readers' events pass through it, the end last
  std::mutex input_mutex;
  int input_fd = -1;
};

}  // namespace detail

namespace {

// The names that set_own_variable set, kept from children.
std::mutex own_variables_mutex;
std::vector<std::string> own_variables;

[[nodiscard]] bool is_own_variable(std::string_view name) {
  const std::lock_guard lock(own_variables_mutex);
  return std::ranges::find(own_variables, name) != own_variables.end();
}

constexpr std::string_view exe_link = "/proc/self/exe";
// A larger pipe than the default 64 KiB lets a chatty child write on while the shell reads:
// fewer wake-ups per byte. Unprivileged processes may go up to 1 MiB; failing to grow is fine.
constexpr int output_pipe_bytes = 256 * 1024;
using EventChannel = Channel<ProcessEvent>;

std::string errno_text(int error) {
  return std::strerror(error);
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
  [[nodiscard]] bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

// Reads until end of file; `on_piece` gets each piece read. Returns an error text or nothing.
template <class OnPiece>
std::optional<std::string> read_all(int fd, OnPiece&& on_piece) {
  std::string buffer(read_chunk, '\0');
  for (;;) {
    // The analyzer loses track of the channel's lock in `on_piece`; none is held here.
    // NOLINTNEXTLINE(clang-analyzer-unix.BlockInCriticalSection)
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_text(errno);
    }
    on_piece(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

void stream_ended(detail::ChildState& state) {
  const std::scoped_lock lock(state.mutex);
  --state.open_streams;
  state.changed.notify_all();
}

void read_output(int fd, const std::shared_ptr<EventChannel>& events,
                 const std::shared_ptr<detail::ChildState>& state) noexcept {
  try {
    core::LineSplitter splitter(max_output_line);
    OutputLines lines;
    // A read that completes no line (the middle of a long one) sends nothing.
    const auto send_lines = [&] {
      if (!lines.empty()) (void)state->gate.send(*events, std::exchange(lines, OutputLines{}));
    };
    auto failed = read_all(fd, [&](std::string_view piece) {
      splitter.feed(piece, lines);
      send_lines();
    });
    splitter.finish(lines);
    send_lines();
    if (failed) {
      (void)state->gate.send(*events, ProcessError{"reading standard output failed: " + *failed});
    }
  } catch (...) {
    // nothrow-boundary: a thread or loop body must not end the process
  }
  ::close(fd);
  stream_ended(*state);
}

void read_error_output(int fd, const std::shared_ptr<EventChannel>& events,
                       const std::shared_ptr<detail::ChildState>& state) noexcept {
  try {
    auto failed = read_all(fd, [&](std::string_view piece) {
      (void)state->gate.send(*events, ErrorOutput{std::string(piece)});
    });
    if (failed) {
      (void)state->gate.send(*events, ProcessError{"reading error output failed: " + *failed});
    }
  } catch (...) {
    // nothrow-boundary: a thread or loop body must not end the process
  }
  ::close(fd);
  stream_ended(*state);
}

void wait_for_end(const std::shared_ptr<EventChannel>& events,
                  const std::shared_ptr<detail::ChildState>& state) noexcept {
  try {
    siginfo_t info{};
    int waited = 0;
    do {
      waited = ::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT);
    } while (waited != 0 && errno == EINTR);
    const int wait_error = waited != 0 ? errno : 0;

    std::optional<Termination> termination;
    {
      std::unique_lock lock(state->mutex);
      int status = 0;
      if (wait_error == 0 && ::waitpid(state->pid, &status, 0) == state->pid) {
        termination.emplace();
        if (WIFEXITED(status)) termination->code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) termination->signal = WTERMSIG(status);
      }
      state->reaped = true;
      state->changed.notify_all();
      // Output still in the pipes comes first, for a short while: a process the child started
      // may hold them open long after the child's end.
      (void)state->changed.wait_for(lock, detail::output_drain_after_exit,
                                    [&] { return state->open_streams == 0; });
    }
    if (termination) {
      state->gate.end(*events, *termination);
    } else {
      state->gate.end(*events,
                      ProcessError{"waiting for the process failed: " + errno_text(wait_error)});
    }
  } catch (...) {
    // nothrow-boundary: a thread or loop body must not end the process
  }
  events->close();
}

// The parent's environment, without the kit's own variables, with `overrides` set on top, in
// their order.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = is_own_variable(name);
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [key, value] : overrides) {
    // A later override of the same name wins.
    std::erase_if(out, [&](const std::string& e) {
      return e.size() > key.size() && e.starts_with(key) && e[key.size()] == '=';
    });
    out.push_back(key + "=" + value);
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }

  [[nodiscard]] bool prepare(const Pipe& in, const Pipe& out, const Pipe& err) {
    if (!actions_ok_ || !attr_ok_) return false;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    return ::posix_spawn_file_actions_adddup2(&actions_, in.read, STDIN_FILENO) == 0 &&
           ::posix_spawn_file_actions_adddup2(&actions_, out.write, STDOUT_FILENO) == 0 &&
           ::posix_spawn_file_actions_adddup2(&actions_, err.write, STDERR_FILENO) == 0 &&
           ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0 &&
           ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
           ::posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
           ::posix_spawnattr_setpgroup(&attr_, 0) == 0 &&
           ::posix_spawnattr_setflags(
               &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP) == 0;
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

}  // namespace

Result<Spawned> Command::spawn() const {
  if (!program_.is_absolute()) {
    return fail(Errc::invalid_argument, "the program must be given by its full path");
  }
  Pipe in;
  Pipe out;
  Pipe err;
  if (!in.open() || !out.open() || !err.open()) {
    return fail(Errc::spawn_failed, "cannot create pipes: " + errno_text(errno));
  }
  (void)::fcntl(out.read, F_SETPIPE_SZ, output_pipe_bytes);
  (void)::fcntl(err.read, F_SETPIPE_SZ, output_pipe_bytes);
  SpawnSetup setup;
  if (!setup.prepare(in, out, err)) {
    return fail(Errc::spawn_failed, "cannot prepare the process start");
  }

  std::vector<std::string> argv_strings;
  argv_strings.push_back(program_.string());
  argv_strings.insert(argv_strings.end(), args_.begin(), args_.end());
  std::vector<std::string> env_strings = child_environment(env_);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program_.c_str(), setup.actions(), setup.attr(),
                                    argv.data(), envp.data());
  if (spawned != 0) {
    return fail(Errc::spawn_failed,
                "cannot start " + program_.string() + ": " + errno_text(spawned));
  }
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);

  auto state = std::make_shared<detail::ChildState>();
  state->pid = pid;
  state->input_fd = std::exchange(in.write, -1);
  auto events = std::make_shared<EventChannel>(process_event_budget, detail::event_weight);
  const int out_fd = std::exchange(out.read, -1);
  const int err_fd = std::exchange(err.read, -1);
  try {
    std::thread(read_output, out_fd, events, state).detach();
  } catch (...) {
    ::close(out_fd);
    stream_ended(*state);
  }
  try {
    std::thread(read_error_output, err_fd, events, state).detach();
  } catch (...) {
    ::close(err_fd);
    stream_ended(*state);
  }
  try {
    std::thread(wait_for_end, events, state).detach();
  } catch (...) {
    // Without a waiter nobody reaps the child: end it here rather than leak it.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    state->reaped = true;
    events->close();
    return fail(Errc::thread_failed, "cannot start the process waiter");
  }
  return Spawned{ProcessEvents(std::move(events)), Child(std::move(state))};
}

// --- Child ------------------------------------------------------------------------------------

int Child::pid() const {
  return state_ ? state_->pid : -1;
}

void Child::close_input() noexcept {
  if (!state_) return;
  const std::scoped_lock lock(state_->input_mutex);
  close_fd(state_->input_fd);
}

Result<void> Child::write(std::string_view bytes) {
  if (!state_) return fail(Errc::io_failed, "the child handle is empty");
  const std::scoped_lock lock(state_->input_mutex);
  if (state_->input_fd < 0) return fail(Errc::io_failed, "standard input is closed");

  // A reader that has gone away raises SIGPIPE: hold it on this thread and consume it.
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);

  int error = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(state_->input_fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == EPIPE && !was_pending) {
    const timespec no_wait{};
    (void)sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) return fail(Errc::io_failed, "writing to the child failed: " + errno_text(error));
  return {};
}

Result<void> Child::kill() && {
  if (!state_) return fail(Errc::io_failed, "the child handle is empty");
  close_input();
  int error = 0;
  {
    std::unique_lock lock(state_->mutex);
    // Until the waiter reaps it, the pid still names our child (perhaps as a zombie).
    if (!state_->reaped && ::kill(state_->pid, SIGKILL) != 0) error = errno;
    state_->changed.wait(lock, [&] { return state_->reaped; });
  }
  state_.reset();
  if (error != 0 && error != ESRCH) {
    return fail(Errc::io_failed, "cannot end the child: " + errno_text(error));
  }
  return {};
}

// --- Plugin -----------------------------------------------------------------------------------

Result<Command> ChildProcesses::beside_executable(std::string_view name) const {
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return fail(Errc::invalid_argument, "a program name has no directory part");
  }
  std::filesystem::path dir;
  if (program_dir_) {
    dir = *program_dir_;
  } else {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(exe_link, ec);
    if (ec || exe.empty()) {
      return fail(Errc::spawn_failed, "cannot determine the directory of the running executable");
    }
    dir = exe.parent_path();
  }
  // Linux executables carry no suffix.
  return Command(dir / name);
}

namespace platform {

void set_own_variable(const std::string& name, const std::string& value) {
  const std::lock_guard lock(own_variables_mutex);
  if (std::getenv(name.c_str()) != nullptr) return;
  if (::setenv(name.c_str(), value.c_str(), 0) == 0) own_variables.push_back(name);
}

}  // namespace platform

}  // namespace kit
