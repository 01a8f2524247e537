/*
 * Parses version text strictly into a SemVer and writes it back out. parse_semver works from the
 * end: it cuts off the build part, then the pre-release part, and reads what remains as exactly
 * three numbers. The first rule broken decides which SemVerError is returned, and describe gives
 * the text for it.
 */
#include "kit/core/semver.h"

#include <charconv>

namespace kit::core {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// A dot-separated list of non-empty identifiers; numeric pre-release identifiers may not have
// leading zeros.
bool valid_identifiers(std::string_view list, bool numeric_rule) {
  if (list.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = list.find('.', start);
    const std::string_view id =
        list.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_identifier_char(c)) return false;
    }
    // Applies only to identifiers made wholly of digits: "01" is refused, while "0" and "01a"
    // pass.
    if (numeric_rule && id.size() > 1 && id[0] == '0' && all_digits(id)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::expected<std::uint64_t, SemVerError> parse_number(std::string_view s) {
  // all_digits is true for empty text, so emptiness needs its own test.
  if (s.empty() || !all_digits(s)) return std::unexpected(SemVerError::bad_number);
  if (s.size() > 1 && s[0] == '0') return std::unexpected(SemVerError::bad_number);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A number too large for 64 bits makes from_chars report an error, so it is refused rather than
  // wrapped.
  if (ec != std::errc{} || end != s.data() + s.size()) {
    return std::unexpected(SemVerError::bad_number);
  }
  return value;
}

}  // namespace

std::string_view describe(SemVerError error) {
  switch (error) {
    case SemVerError::empty:
      return "empty version string";
    case SemVerError::bad_number:
      return "invalid version number";
    case SemVerError::missing_part:
      return "expected major.minor.patch";
    case SemVerError::bad_identifier:
      return "invalid pre-release or build identifier";
    case SemVerError::unexpected_character:
      return "unexpected character in version";
  }
  return "invalid version";
}

std::expected<SemVer, SemVerError> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected(SemVerError::empty);
  SemVer v;
  std::string_view core = text;
  // The build part must go first because it may contain '-': "1.0.0+a-b" has build "a-b" and no
  // pre-release. A second '+' falls inside the build part, where is_identifier_char refuses it.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    const std::string_view build = core.substr(plus + 1);
    if (!valid_identifiers(build, false)) return std::unexpected(SemVerError::bad_identifier);
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  // Only the first '-' separates, so "1.0.0-a-b" has the pre-release "a-b".
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = core.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return std::unexpected(SemVerError::bad_identifier);
    v.pre_release = std::string(pre);
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.', start);
    const bool last = i == 2;
    if (!last && dot == std::string_view::npos) return std::unexpected(SemVerError::missing_part);
    if (last && dot != std::string_view::npos) {
      return std::unexpected(SemVerError::unexpected_character);
    }
    const std::string_view piece = core.substr(start, last ? std::string_view::npos : dot - start);
    auto number = parse_number(piece);
    if (!number) return std::unexpected(number.error());
    *parts[i] = *number;
    // On the last pass dot is npos and the sum wraps to 0, but start is not read again.
    start = dot + 1;
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

}  // namespace kit::core
