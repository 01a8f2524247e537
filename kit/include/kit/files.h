// Files the shell writes: appending so that the file never blocks anyone, and the files it
// creates for the application in the user's folders (the Downloads folder): how long a name a
// folder takes, and claiming a name there without overwriting anything.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "kit/core/file_naming.h"
#include "kit/kit.h"

namespace kit {

// Appends `pieces`, in order, to the file at `path`, creating it when missing. While the file
// is open, other programs may read, write and delete it (on Windows a file is otherwise locked
// against deletion while open).
[[nodiscard]] Result<void> append_to_file(const std::filesystem::path& path,
                                          std::span<const std::string_view> pieces);

// The longest file name the file system of `dir` takes. Where it does not say, the common limit
// of the platform's file systems.
[[nodiscard]] core::NameLimit name_limit(const std::filesystem::path& dir);

// The longest name a download saved in `dir` may have: the folder's limit less what the web view
// adds to the name while the download runs (the partial file beside the destination).
[[nodiscard]] core::NameLimit download_name_limit(const std::filesystem::path& dir);

// Creates `path` empty if nothing of that name exists, not even a link to nowhere, in one step
// with the test: of two callers only one can claim a name.
[[nodiscard]] core::Claim claim_file(const std::filesystem::path& path);

// Gives up a name claimed with `claim_file`: removes the file at `path` while it is still the
// empty file the claim made. Anything else there is kept (content that something wrote, a link,
// a folder): it is not the claimant's to throw away. False when an empty file there could not
// be removed.
[[nodiscard]] bool release_claim(const std::filesystem::path& path);

}  // namespace kit
