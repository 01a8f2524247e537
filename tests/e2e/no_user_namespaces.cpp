// Runs a command where no user namespace can be made, as an unprivileged process meets a system
// that refuses them: inside a user namespace of its own whose limit of further user namespaces
// is 0 (/proc/sys/user/max_user_namespaces, user_namespaces(7)), with every capability given up
// for good (capabilities(7): the securebits keep uid 0 from regaining them at exec), so that
// neither the command nor what it starts can make the namespaces a sandbox needs by privilege.
// Inside, the caller's ids appear as an ordinary user's (1000), so that a sandbox goes the way it
// goes for a user without privileges; outside they stay the caller's, so files and the session
// bus see the same user. With --allow the limit is left as it is: the same setting, with user
// namespaces allowed.
//
// Usage: no_user_namespaces [--allow] COMMAND [ARG...]
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* limit_file = "/proc/sys/user/max_user_namespaces";
constexpr std::string_view allow_option = "--allow";
constexpr int usage_status = 2;
constexpr int setup_status = 125;
// The ids the caller has inside: those of a user without privileges.
constexpr std::string_view inner_id = "1000";

int fail(const char* what) {
  std::fprintf(stderr, "no_user_namespaces: %s: %s\n", what, std::strerror(errno));
  return setup_status;
}

bool write_file(const std::string& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return whole;
}

// Gives up every capability, in every set, for this process and whatever it executes.
bool drop_capabilities() {
  if (::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                     SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE |
                                     SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED) != 0) {
    return false;
  }
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool allow = argc > 1 && argv[1] == allow_option;
  if (allow) ++first;
  if (argc <= first) {
    std::fprintf(stderr, "usage: no_user_namespaces [--allow] COMMAND [ARG...]\n");
    return usage_status;
  }
  const std::string uid = std::to_string(::geteuid());
  const std::string gid = std::to_string(::getegid());
  if (::unshare(CLONE_NEWUSER) != 0) return fail("unshare(CLONE_NEWUSER)");
  (void)write_file("/proc/self/setgroups", "deny");
  const std::string inner(inner_id);
  if (!write_file("/proc/self/uid_map", inner + " " + uid + " 1")) return fail("uid_map");
  if (!write_file("/proc/self/gid_map", inner + " " + gid + " 1")) return fail("gid_map");
  if (!allow && !write_file(limit_file, "0")) return fail(limit_file);
  if (!drop_capabilities()) return fail("giving up the capabilities");
  ::execvp(argv[first], argv + first);
  return fail(argv[first]);
}
