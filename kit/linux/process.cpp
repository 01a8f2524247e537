// Linux child processes for the child-process plugin.
//
// How it works: `spawn` makes three pipes (close-on-exec on the parent's ends) and starts the
// program with fork and execve (posix_spawn cannot arm a parent-death signal): in the child, with
// every signal blocked since before the fork, it leads a process group of its own (a terminal's
// Ctrl+C or hang-up, sent to the program's group, reaches the program alone, which then ends its
// children its own way), gets SIGKILL should the program end first, even killed outright
// (PR_SET_PDEATHSIG), the pipes become descriptors 0-2, every other descriptor is closed, every
// signal disposition is reset and the mask cleared; the environment is the parent's with the
// overrides set on top. Why exec failed comes back through a close-on-exec pipe. No shell and no
// PATH search: the program is an absolute path. The signal is armed by the thread that spawns,
// and the kernel sends it when that thread ends: the backend is started by the main thread. Three
// detached threads own the parent's side: one reads standard output into one batch of lines per
// read, one reads error output in pieces, one waits for the process. The waiter first waits without
// reaping (waitid with WNOWAIT), so the pid cannot be reused while `kill` may still signal it; it
// then reaps under the state's lock, waits for both readers to finish (for a short while: a process
// the child started may keep the pipes) and sends the termination last; the readers' later output
// is dropped. Writes to standard input block SIGPIPE on the writing thread only, so a child that
// has gone away yields an error, not a dead shell.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <expected>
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
// What the child gets when the program ends before it (even killed outright): it never
// outlives the program. Its own children are not touched.
constexpr int parent_death_signal = SIGKILL;
// The status of a child that could not run the program (the parent learns why through a pipe).
constexpr int exec_failed_status = 127;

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

// Makes `fd` the child's descriptor `target`, open across exec.
[[nodiscard]] bool become(int fd, int target) noexcept {
  if (fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// In the new child, between fork and exec: only async-signal-safe calls. Any failure is written
// to `report` as an errno value, and the child ends.
[[noreturn]] void become_child(const char* program, char* const* argv, char* const* envp,
                               pid_t parent, int in, int out, int err, int report) noexcept {
  int failed = 0;
  if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, parent_death_signal) != 0 ||
      !become(in, STDIN_FILENO) || !become(out, STDOUT_FILENO) || !become(err, STDERR_FILENO)) {
    failed = errno;
  } else if (::getppid() != parent) {
    failed = ESRCH;  // the program ended before the signal was armed
  }
  if (failed == 0) {
    // Every other descriptor goes, but the report's, which exec closes.
    if (report > STDERR_FILENO + 1) {
      (void)::close_range(STDERR_FILENO + 1, static_cast<unsigned>(report) - 1, 0);
    }
    (void)::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
      (void)::sigaction(signal, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    failed = errno;
  }
  while (::write(report, &failed, sizeof failed) < 0 && errno == EINTR) {
  }
  ::_exit(exec_failed_status);
}

// Starts `program` in a new child with the pipes as its standard streams. Returns its pid, or
// the errno value that kept it from running.
std::expected<pid_t, int> start_child(const char* program, char* const* argv, char* const* envp,
                                      const Pipe& in, const Pipe& out, const Pipe& err) {
  Pipe report;
  if (!report.open()) return std::unexpected(errno);
  // No handler of this program may run in the child: every signal is blocked from before the
  // fork until the child has reset them all.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  (void)::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    become_child(program, argv, envp, parent, in.read, out.write, err.write, report.write);
  }
  const int fork_error = errno;
  (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::unexpected(fork_error);
  close_fd(report.write);
  int failed = 0;
  ssize_t n = 0;
  do {
    n = ::read(report.read, &failed, sizeof failed);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failed)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(failed);
  }
  return pid;  // exec closed the report's write end: the program runs
}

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
  std::vector<std::string> argv_strings;
  argv_strings.push_back(program_.string());
  argv_strings.insert(argv_strings.end(), args_.begin(), args_.end());
  std::vector<std::string> env_strings = child_environment(env_);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);

  const auto started = start_child(program_.c_str(), argv.data(), envp.data(), in, out, err);
  if (!started) {
    return fail(Errc::spawn_failed,
                "cannot start " + program_.string() + ": " + errno_text(started.error()));
  }
  const pid_t pid = *started;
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
