// Files on Linux: appending, and files in the user's folders.
//
// How it works: POSIX files never keep others from reading, writing or removing them, so an
// append is a plain open(O_APPEND). A folder's name limit is pathconf(_PC_NAME_MAX) on the folder
// (NAME_MAX where the file system reports none), in bytes, since Linux file names are byte strings.
// WebKitGTK writes a download to its destination's name with ".wkdownload" appended and renames the
// file when it is complete, so a download's name must leave room for that. A name is claimed with
// open(O_CREAT | O_EXCL), which fails with EEXIST for anything of that name, dangling symbolic
// links included, and never follows a link; every other failure (no folder, no permission, a name
// too long, a full disk) is reported as such, never taken for a free name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "kit/files.h"

namespace kit {

namespace {

constexpr std::string_view webkit_partial_suffix = ".wkdownload";
constexpr mode_t new_file_mode = 0666;  // narrowed by the process's umask, as for any new file

}  // namespace

Result<void> append_to_file(const std::filesystem::path& path,
                            std::span<const std::string_view> pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, new_file_mode);
  if (fd < 0)
    return fail(Errc::io_failed, "cannot open " + path.string() + ": " + std::strerror(errno));
  int error = 0;
  for (std::string_view piece : pieces) {
    while (!piece.empty() && error == 0) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno != EINTR) error = errno;
        continue;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (error != 0)
    return fail(Errc::io_failed, "cannot write " + path.string() + ": " + std::strerror(error));
  return {};
}

core::NameLimit name_limit(const std::filesystem::path& dir) {
  const long max = pathconf(dir.c_str(), _PC_NAME_MAX);
  const auto bytes = max > 0 ? static_cast<std::size_t>(max) : std::size_t{NAME_MAX};
  return {bytes, core::NameLimit::Unit::utf8_bytes};
}

core::NameLimit download_name_limit(const std::filesystem::path& dir) {
  auto limit = name_limit(dir);
  limit.max =
      limit.max > webkit_partial_suffix.size() ? limit.max - webkit_partial_suffix.size() : 0;
  return limit;
}

core::Claim claim_file(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
  if (fd >= 0) {
    (void)close(fd);
    return core::Claim::claimed;
  }
  return errno == EEXIST ? core::Claim::taken : core::Claim::failed;
}

bool release_claim(const std::filesystem::path& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return errno == ENOENT;
  if (!S_ISREG(status.st_mode) || status.st_size != 0) return true;
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace kit
