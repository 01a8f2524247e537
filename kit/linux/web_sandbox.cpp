// Short-lived children make what bubblewrap would make for a web process: a mount namespace
// directly where the process has the privilege, otherwise a user namespace with the process's own
// ids mapped into it (setgroups denied first, as an unprivileged process must before it writes
// gid_map), then a mount namespace inside it (namespaces(7), user_namespaces(7)). The children
// share the program's memory and the parent waits until they end (clone(2) with CLONE_VM and
// CLONE_VFORK, as posix_spawn starts a program): nothing of the program's address space is
// copied, which in a forked child costs more than the namespaces. A child makes only raw system
// calls on what the parent prepared and leaves what it found in the parent's memory; the
// namespaces end with it.
#include "web_sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kit::platform {

namespace {

// WebKit's launcher uses flatpak-spawn instead of bubblewrap inside Flatpak, which it knows by
// this file, and no sandbox at all when this variable is set.
constexpr const char* flatpak_info = "/.flatpak-info";
constexpr const char* sandbox_off_variable = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";
// The bubblewrap WebKit runs. Installed set-user-ID root (as some systems ship it), it makes the
// namespaces with its own privilege and needs no user namespace.
constexpr const char* bubblewrap = "/usr/bin/bwrap";

constexpr const char* setgroups_file = "/proc/self/setgroups";
constexpr const char* uid_map_file = "/proc/self/uid_map";
constexpr const char* gid_map_file = "/proc/self/gid_map";
constexpr std::string_view setgroups_deny = "deny";
// Enough for a child that makes a few system calls.
constexpr std::size_t child_stack_bytes = std::size_t{64} * 1024;

// The step that failed; `none` when all were made.
enum class Step : std::uint8_t { none, user_namespace, id_map, mount_namespace };

struct Outcome {
  Step failed = Step::none;
  int error = 0;
};

// What a child is given and leaves behind.
struct Job {
  std::string_view uid_map;
  std::string_view gid_map;
  Outcome outcome;
};

// In a child: `line` into `file`, whole; 0, or the errno value.
__attribute__((no_sanitize("address", "undefined"))) int write_file(
    const char* file, std::string_view line) noexcept {
  const long fd = ::syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const long written = ::syscall(SYS_write, fd, line.data(), line.size());
  const int error = written < 0 ? errno : EIO;
  (void)::syscall(SYS_close, fd);
  return written == static_cast<long>(line.size()) ? 0 : error;
}

// The child made in a user namespace of its own: maps the ids, then makes a mount namespace.
__attribute__((no_sanitize("address", "undefined"))) int in_user_namespace(void* data) noexcept {
  auto* job = static_cast<Job*>(data);
  // Kernels before 3.19 have no setgroups file; the maps then say what they allow.
  (void)write_file(setgroups_file, setgroups_deny);
  int error = write_file(uid_map_file, job->uid_map);
  if (error == 0) error = write_file(gid_map_file, job->gid_map);
  if (error != 0) {
    job->outcome = {Step::id_map, error};
  } else if (::syscall(SYS_unshare, CLONE_NEWNS) != 0) {
    job->outcome = {Step::mount_namespace, errno};
  } else {
    job->outcome = {};
  }
  return 0;
}

// The child made in a mount namespace of its own: nothing more to do.
int made(void* /*data*/) noexcept {
  return 0;
}

// Runs `fn` in a child made with the namespaces that `flags` name, until it ends; 0, or the
// errno value when the child cannot be made.
int in_child(int (*fn)(void*), int flags, Job& job) {
  std::vector<unsigned char> stack(child_stack_bytes);
  // The stack grows down on every architecture GTK runs on but HP PA-RISC.
  void* top = stack.data() + stack.size();
  const pid_t child = ::clone(fn, top, flags | CLONE_VM | CLONE_VFORK | SIGCHLD, &job);
  if (child < 0) return errno;
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

bool is_refusal(int error) {
  return error == EPERM || error == EACCES;
}

core::SandboxProbe classify(const Outcome& outcome) {
  using core::SandboxProbe;
  switch (outcome.failed) {
    case Step::none:
      return SandboxProbe::available;
    case Step::user_namespace:
      // ENOSPC: the limit of user namespaces is reached, a limit of 0 included; EUSERS: the
      // nesting limit. EINVAL: a kernel built without user namespaces.
      if (outcome.error == ENOSPC || outcome.error == EUSERS) {
        return SandboxProbe::no_namespaces_left;
      }
      if (is_refusal(outcome.error) || outcome.error == EINVAL) {
        return SandboxProbe::namespaces_refused;
      }
      return SandboxProbe::unknown;
    case Step::id_map:
      return is_refusal(outcome.error) ? SandboxProbe::id_map_refused : SandboxProbe::unknown;
    case Step::mount_namespace:
      return is_refusal(outcome.error) ? SandboxProbe::namespaces_refused : SandboxProbe::unknown;
  }
  return SandboxProbe::unknown;
}

}  // namespace

core::SandboxProbe probe_web_sandbox() noexcept {
  try {
    struct stat info {};
    if (std::getenv(sandbox_off_variable) != nullptr || ::stat(flatpak_info, &info) == 0) {
      return core::SandboxProbe::not_used;
    }
    if (::stat(bubblewrap, &info) == 0 && (info.st_mode & S_ISUID) != 0 && info.st_uid == 0) {
      return core::SandboxProbe::available;
    }
    // Made before the children: they allocate nothing.
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    const std::string uid_map = uid + " " + uid + " 1";
    const std::string gid_map = gid + " " + gid + " 1";
    Job job{uid_map, gid_map, {}};
    if (in_child(made, CLONE_NEWNS, job) == 0) return core::SandboxProbe::available;
    if (const int error = in_child(in_user_namespace, CLONE_NEWUSER, job); error != 0) {
      return classify({Step::user_namespace, error});
    }
    return classify(job.outcome);
  } catch (...) {
    return core::SandboxProbe::unknown;
  }
}

}  // namespace kit::platform
