// Appending to files, and files in the user's folders, on Windows.
//
// How it works: a file to append to is opened with CreateFileW for appending only
// (FILE_APPEND_DATA, so every write lands at the end even when others write too), created when
// missing, and shared for reading, writing and deleting: the C run-time's own files would refuse
// deletion while they are open. A folder's name limit is the maximum component length that
// GetVolumeInformationW reports for its volume, in UTF-16 units (255 on NTFS, the value taken
// when the volume does not say). A name is claimed with CreateFileW(CREATE_NEW), which fails with
// ERROR_FILE_EXISTS for anything of that name, a link included; every other failure is reported
// as such, never taken for a free name. Names follow Windows' rules (no device names, no
// characters it refuses or drops), and long paths are given in extended-length form.
#include "kit/files.h"

#include <array>

#include "process_win32.h"
#include "win32.h"

namespace kit {

namespace {

// The longest name NTFS takes, in UTF-16 units.
constexpr DWORD default_name_units = 255;

}  // namespace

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

core::NameLimit name_limit(const std::filesystem::path& dir) {
  std::array<wchar_t, MAX_PATH + 1> volume{};
  DWORD max_component = 0;
  if (GetVolumePathNameW(dir.c_str(), volume.data(), static_cast<DWORD>(volume.size())) == FALSE ||
      GetVolumeInformationW(volume.data(), nullptr, 0, nullptr, &max_component, nullptr, nullptr,
                            0) == FALSE ||
      max_component == 0) {
    max_component = default_name_units;
  }
  return {max_component, core::NameLimit::Unit::utf16_units, core::NameLimit::Rules::windows};
}

// The web view of this system renames nothing beside the destination yet: its limit is the
// folder's.
core::NameLimit download_name_limit(const std::filesystem::path& dir) {
  return name_limit(dir);
}

core::Claim claim_file(const std::filesystem::path& path) {
  const win32::Handle file(CreateFileW(platform::long_path_form(path).c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  // A device (NUL, CON, ...) opens as well; it is no file, and the name is no name to claim.
  if (file)
    return GetFileType(file.get()) == FILE_TYPE_DISK ? core::Claim::claimed : core::Claim::failed;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? core::Claim::taken
                                                                     : core::Claim::failed;
}

bool release_claim(const std::filesystem::path& path) {
  const std::filesystem::path native = platform::long_path_form(path);
  const auto gone = [] {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  };
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(native.c_str(), GetFileExInfoStandard, &data) == FALSE) return gone();
  const bool plain_file =
      (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  if (!plain_file || data.nFileSizeHigh != 0 || data.nFileSizeLow != 0) return true;
  return DeleteFileW(native.c_str()) != FALSE || gone();
}

}  // namespace kit
