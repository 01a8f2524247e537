// Appending to files and claiming names on Windows.
//
// How it works: the file is opened with CreateFileW for appending only (FILE_APPEND_DATA, so
// every write lands at the end even when others write too), created when missing, and shared
// for reading, writing and deleting: the C run-time's own files would refuse deletion while
// they are open.
#include "kit/files.h"

#include "win32.h"

namespace kit {

Result<void> append_to_file(const std::filesystem::path& path,
                            std::span<const std::string_view> pieces) {
  const win32::Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(Errc::io_failed, win32::error_text("cannot open " + path.string()));
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      DWORD written = 0;
      if (WriteFile(file.get(), piece.data(), static_cast<DWORD>(piece.size()), &written,
                    nullptr) == FALSE) {
        return fail(Errc::io_failed, win32::error_text("cannot write " + path.string()));
      }
      piece.remove_prefix(written);
    }
  }
  return {};
}

bool create_new_file(const std::filesystem::path& path) {
  // CREATE_NEW fails when anything has the name, a link included.
  const win32::Handle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  return static_cast<bool>(file);
}

}  // namespace kit
