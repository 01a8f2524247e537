/*
 * Starts child processes with posix_spawnp, reads their standard output through a pipe and reaps
 * them by polling. The window helpers build on that: they run xdotool or xprop to its end and pick
 * their answer out of the printed text. A process's status stays empty until the child is reaped,
 * and that decides what may still be done with its pid. Bytes read past a newline are kept for the
 * next call, so a reader gets whole lines in order however the pipe splits them.
 */
#include "desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

constexpr milliseconds poll_step{10};
constexpr milliseconds kill_wait{5'000};
constexpr int signal_status_base = 128;

// The pointers lead into `strings`, which must stay alive and unchanged until the spawn call
// returns. The null at the end closes the list, as exec expects.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Exit status 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return signal_status_base + WTERMSIG(raw);
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const SpawnOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : options.env) env[key] = value;
  // Removal comes last, so a name in both `env` and `unset` ends up unset.
  for (const auto& key : options.unset) env.erase(key);
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
  std::vector<std::string> args = argv;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::array<int, 2> pipe_fds{-1, -1};
  if (options.capture_stdout) {
    // Close-on-exec keeps both pipe ends out of other children; a write end held there would delay
    // the end of output. The copy that dup2 makes on standard output does not carry the flag.
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  auto c_args = c_strings(args);
  auto c_env = c_strings(env_strings);
  const int spawned =
      ::posix_spawnp(&pid_, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (options.capture_stdout) {
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
  }
  if (spawned != 0) throw std::runtime_error("cannot start " + argv.front());
}

Process::~Process() {
  if (running()) {
    kill(SIGKILL);
    (void)wait(kill_wait);
  }
  if (out_ >= 0) ::close(out_);
}

// The child is looked at before the clock, so a zero timeout still reaps one that has ended. The
// status is kept because a child can be reaped only once.
std::optional<int> Process::wait(milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = decode_status(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(poll_step);
  }
  return status_;
}

bool Process::running() {
  return !wait(milliseconds{0});
}

void Process::kill(int signal) {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (!status_) ::kill(pid_, signal);
}

// A zero timeout returns only a line already buffered. Text without a final newline is never
// returned.
std::optional<std::string> Process::next_line(milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    // The deadline is fixed at the start, so output arriving in small pieces does not extend the
    // wait.
    const auto left =
        std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    std::array<char, 4096> buffer{};
    const ssize_t n = ::read(out_, buffer.data(), buffer.size());
    if (n <= 0) return std::nullopt;
    pending_.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// The 30 seconds apply to each line and again to the exit, not to the whole run.
std::string run(const std::vector<std::string>& argv) {
  Process process(argv, SpawnOptions{.capture_stdout = true});
  std::string out;
  while (auto line = process.next_line(milliseconds{30'000})) out += *line + "\n";
  (void)process.wait(milliseconds{30'000});
  return out;
}

std::vector<std::string> find_windows(const std::string& title) {
  std::vector<std::string> windows;
  std::istringstream lines(run({"xdotool", "search", "--onlyvisible", "--name", title}));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) windows.push_back(line);
  }
  return windows;
}

std::optional<std::string> wait_for_window(const std::string& title, milliseconds timeout) {
  std::optional<std::string> found;
  (void)eventually(timeout, [&] {
    const auto windows = find_windows(title);
    // Two matches count as not found yet, and polling goes on.
    if (windows.size() == 1) found = windows.front();
    return found.has_value();
  });
  return found;
}

std::string wm_state(const std::string& window) {
  const std::string out = run({"xprop", "-id", window, "WM_STATE"});
  for (const char* state : {"Normal", "Iconic", "Withdrawn"}) {
    if (out.find(std::string("window state: ") + state) != std::string::npos) return state;
  }
  return {};
}

std::string active_window() {
  std::string out = run({"xdotool", "getactivewindow"});
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

RuntimeDir::RuntimeDir() {
  // mkdtemp replaces the X's in place, hence the writable string, and creates the directory with
  // mode 0700.
  std::string pattern = (std::filesystem::temp_directory_path() / "qel-e2e.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

RuntimeDir::~RuntimeDir() {
  // The document portal may have mounted itself here.
  const auto doc = path_ / "doc";
  // The path is passed as `$0`, so the shell does not parse it. Unmounting comes before the
  // removal, which would otherwise descend into the mount.
  if (run({"sh", "-c", "mountpoint -q \"$0\" && echo yes", doc.string()}) == "yes\n") {
    (void)run({"fusermount", "-u", "-z", doc.string()});
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace e2e
