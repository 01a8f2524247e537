// Choosing a file name in a folder without overwriting anything: the usable part of a proposed
// name, and numbered copies "stem (n).ext" from 2 upward.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kit::core {

// The last component of `proposed` as text (ill-formed UTF-8 becomes U+FFFD); `fallback` when there
// is none, when it is empty, or when it is "." or ".." (which name no file of their own).
[[nodiscard]] std::string usable_file_name(const std::filesystem::path& proposed,
                                           std::string_view fallback);

// A name split at its last full stop, unless that is the first character: "archive.tar.gz" ->
// {"archive.tar", ".gz"}; "notes" -> {"notes", ""}; ".bashrc" -> {".bashrc", ""};
// "draft." -> {"draft", "."}.
struct NameParts {
  std::string stem;
  std::string extension;  // "" or a full stop and what follows it
};
[[nodiscard]] NameParts split_file_name(std::string_view name);

// The n-th copy's name: "model.glb", 2 -> "model (2).glb".
[[nodiscard]] std::string numbered_copy_name(std::string_view name, std::uint64_t n);

// The first of `name`, "stem (2).ext", "stem (3).ext", ... in `dir` that `take` accepts.
// `take` decides whether a candidate is free and may claim it (create it exclusively), so that
// the choice and the claim are one step.
using TakeName = std::function<bool(const std::filesystem::path& candidate)>;
[[nodiscard]] std::filesystem::path first_free_path(const std::filesystem::path& dir,
                                                    std::string_view name, const TakeName& take);

}  // namespace kit::core
