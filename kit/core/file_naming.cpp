#include "kit/core/file_naming.h"

#include "kit/core/text.h"

namespace kit::core {

namespace {

constexpr std::uint64_t first_copy_number = 2;

}  // namespace

std::string usable_file_name(const std::filesystem::path& proposed, std::string_view fallback) {
  std::string name = decode_utf8_lossy(proposed.filename().native());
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
