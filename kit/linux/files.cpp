// Files on Linux: POSIX files never keep others from reading, writing or removing them.
#include "kit/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kit {

namespace {

constexpr mode_t new_file_mode = 0666;  // narrowed by the umask, as any new file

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

bool create_new_file(const std::filesystem::path& path) {
  // O_EXCL never follows a link: a dangling one counts as taken.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace kit
