// Files the shell writes: appending so that the file never blocks anyone, and claiming a name.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "kit/kit.h"

namespace kit {

// Appends `pieces`, in order, to the file at `path`, creating it when missing. While the file
// is open, other programs may read, write and delete it (on Windows a file is otherwise locked
// against deletion while open).
[[nodiscard]] Result<void> append_to_file(const std::filesystem::path& path,
                                          std::span<const std::string_view> pieces);

// Creates `path` as an empty file, exclusively: true when this call created it; false when
// anything exists there already (a dangling link included) or the folder refuses.
[[nodiscard]] bool create_new_file(const std::filesystem::path& path);

}  // namespace kit
