#include "kit/core/file_naming.h"

namespace kit::core {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";
constexpr std::uint64_t first_copy_number = 2;

// Length of the well-formed UTF-8 sequence at the start of `s`, or of its maximal ill-formed
// subpart (at least 1) as a negative number.
int sequence_length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    if (b < lo || b > hi) return -i;
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

std::string to_text_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const int length = sequence_length(bytes);
    if (length > 0) {
      text.append(bytes.substr(0, static_cast<std::size_t>(length)));
      bytes.remove_prefix(static_cast<std::size_t>(length));
    } else {
      text.append(replacement_character);
      bytes.remove_prefix(static_cast<std::size_t>(-length));
    }
  }
  return text;
}

std::string usable_file_name(const std::filesystem::path& proposed, std::string_view fallback) {
  std::string name = to_text_lossy(proposed.filename().native());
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
  auto candidate = dir / std::string(name);
  for (std::uint64_t n = first_copy_number; !take(candidate); ++n) {
    candidate = dir / numbered_copy_name(name, n);
  }
  return candidate;
}

}  // namespace kit::core
