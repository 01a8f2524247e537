// The plain form of a Windows path: "\\?\C:\dir" written as "C:\dir" when that names the same
// file. The extended-length prefix switches off Win32 path normalisation, so a path may only
// drop it when normalisation would change nothing and the path fits the classic length limit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kit::core {

inline constexpr std::u16string_view extended_length_prefix = u"\\\\?\\";
inline constexpr std::size_t max_plain_path_units = 260;  // MAX_PATH
inline constexpr std::size_t max_file_name_units = 255;   // one path component

// Returns `path` without the extended-length prefix when it is a drive path whose ordinary form
// names the same file; otherwise returns `path` unchanged.
[[nodiscard]] std::u16string plain_form(std::u16string_view path);

// The same rule for a path of the running system. Paths that cannot hold the prefix (such as
// POSIX paths) come back unchanged.
[[nodiscard]] std::filesystem::path plain_form(const std::filesystem::path& path);

}  // namespace kit::core
