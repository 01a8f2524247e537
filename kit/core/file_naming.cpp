#include "kit/core/file_naming.h"

#include <type_traits>

#include "kit/core/text.h"

namespace kit::core {

namespace {

constexpr std::uint64_t first_copy_number = 2;

// UTF-16 surrogates (The Unicode Standard, 3.9): a high one then a low one make one code point.
constexpr char32_t high_surrogate_first = 0xD800;
constexpr char32_t low_surrogate_first = 0xDC00;
constexpr char32_t surrogate_end = 0xE000;
constexpr char32_t first_supplementary = 0x10000;
constexpr unsigned surrogate_bits = 10;

// A path's text as UTF-8, with U+FFFD for whatever is not text: POSIX names are bytes, which may
// be anything; Windows names are UTF-16, which may hold unpaired surrogates.
// (A template, so that only the branch of this system is compiled.)
template <class Path>
std::string name_text(const Path& name) {
  const auto& native = name.native();
  if constexpr (std::is_same_v<typename Path::value_type, char>) {
    return decode_utf8_lossy(native);
  } else {
    std::string text;
    for (std::size_t i = 0; i < native.size(); ++i) {
      const auto unit = static_cast<char32_t>(native[i]);
      const bool high = unit >= high_surrogate_first && unit < low_surrogate_first;
      const auto next = i + 1 < native.size() ? static_cast<char32_t>(native[i + 1]) : 0;
      if (high && next >= low_surrogate_first && next < surrogate_end) {
        append_code_point(first_supplementary + ((unit - high_surrogate_first) << surrogate_bits) +
                              (next - low_surrogate_first),
                          text);
        ++i;
      } else if (unit >= high_surrogate_first && unit < surrogate_end) {
        text += replacement_character;
      } else {
        append_code_point(unit, text);
      }
    }
    return text;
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
