#include "kit/core/file_naming.h"

#include <type_traits>

#include "kit/core/text.h"

namespace kit::core {

namespace {

constexpr std::uint64_t first_copy_number = 2;

// A path's text as UTF-8: POSIX names are bytes, which may be anything; Windows names are
// UTF-16, whose unpaired surrogates have no UTF-8 form (such a name gives no text).
// (A template, so that only the branch of this system is compiled.)
template <class Path>
std::string name_text(const Path& name) {
  if constexpr (std::is_same_v<typename Path::value_type, char>) {
    return decode_utf8_lossy(name.native());
  } else {
    try {
      const std::u8string text = name.u8string();
      return decode_utf8_lossy(
          std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    } catch (...) {
      return {};
    }
  }
}

// UTF-8 text as a path on every system (a plain string would be read in the ANSI code page on
// Windows).
std::filesystem::path path_from_utf8(std::string_view text) {
  return {std::u8string(text.begin(), text.end())};
}

}  // namespace

std::string usable_file_name(const std::filesystem::path& proposed, std::string_view fallback) {
  std::string name = name_text(proposed.filename());
  if (name.empty() || name == "." || name == "..") return std::string(fallback);
  return name;
}

NameParts split_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string numbered_copy_name(std::string_view name, std::uint64_t n) {
  const auto parts = split_file_name(name);
  return parts.stem + " (" + std::to_string(n) + ")" + parts.extension;
}

std::filesystem::path first_free_path(const std::filesystem::path& dir, std::string_view name,
                                      const TakeName& take) {
  auto candidate = dir / path_from_utf8(name);
  for (std::uint64_t n = first_copy_number; !take(candidate); ++n) {
    candidate = dir / path_from_utf8(numbered_copy_name(name, n));
  }
  return candidate;
}

}  // namespace kit::core
