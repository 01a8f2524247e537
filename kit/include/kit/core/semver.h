// Semantic versions (https://semver.org/ 2.0.0): MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD].
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kit::core {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the leading "-"
  std::string build;        // without the leading "+"

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

enum class SemVerError : std::uint8_t {
  empty,
  bad_number,      // missing, non-digit, leading zero or too large
  missing_part,    // fewer than three numbers
  bad_identifier,  // an empty or ill-formed pre-release or build identifier
  unexpected_character,
};

[[nodiscard]] std::string_view describe(SemVerError error);

[[nodiscard]] std::expected<SemVer, SemVerError> parse_semver(std::string_view text);

}  // namespace kit::core
