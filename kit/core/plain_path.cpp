#include "kit/core/plain_path.h"

#include <array>

namespace kit::core {

namespace {

constexpr std::u16string_view forbidden_characters = u"<>:\"/\\|?*";
constexpr std::array<std::u16string_view, 4> reserved_names = {u"CON", u"PRN", u"AUX", u"NUL"};
constexpr std::array<std::u16string_view, 2> reserved_numbered = {u"COM", u"LPT"};
// Digits Windows accepts after COM and LPT: 0-9 and the superscripts one, two and three.
constexpr std::u16string_view reserved_digits = u"0123456789\u00B9\u00B2\u00B3";

char16_t upper_ascii(char16_t c) {
  return (c >= u'a' && c <= u'z') ? c - (u'a' - u'A') : c;
}

bool equal_ignoring_ascii_case(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper_ascii(a[i]) != upper_ascii(b[i])) return false;
  }
  return true;
}

bool valid_utf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// A device name stays reserved with an extension or trailing blanks ("NUL.txt", "con ").
bool reserved_device_name(std::u16string_view name) {
  std::u16string_view stem = name.substr(0, name.find(u'.'));
  while (!stem.empty() && stem.back() == u' ') stem.remove_suffix(1);
  for (const auto reserved : reserved_names) {
    if (equal_ignoring_ascii_case(stem, reserved)) return true;
  }
  if (stem.size() == 4) {
    for (const auto reserved : reserved_numbered) {
      if (equal_ignoring_ascii_case(stem.substr(0, 3), reserved) &&
          reserved_digits.find(stem[3]) != std::u16string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

// A component that Win32 normalisation passes through untouched.
bool ordinary_file_name(std::u16string_view name) {
  if (name.empty() || name.size() > max_file_name_units) return false;
  if (name == u"." || name == u"..") return false;
  if (name.back() == u'.' || name.back() == u' ') return false;
  for (const char16_t c : name) {
    if (c < 0x20 || forbidden_characters.find(c) != std::u16string_view::npos) return false;
  }
  return !reserved_device_name(name);
}

bool drive_letter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

}  // namespace

std::u16string plain_form(std::u16string_view path) {
  const std::u16string input(path);
  if (!path.starts_with(extended_length_prefix)) return input;
  const std::u16string_view plain = path.substr(extended_length_prefix.size());
  // A drive path: letter, colon, backslash.
  if (plain.size() < 3 || !drive_letter(plain[0]) || plain[1] != u':' || plain[2] != u'\\') {
    return input;
  }
  if (plain.size() > max_plain_path_units || !valid_utf16(plain)) return input;
  std::u16string_view rest = plain.substr(3);
  while (!rest.empty()) {
    const std::size_t end = rest.find(u'\\');
    const std::u16string_view name = rest.substr(0, end);
    if (end != std::u16string_view::npos && end + 1 == rest.size()) {
      // One trailing separator is harmless; an empty component elsewhere is not.
      if (!ordinary_file_name(name)) return input;
      break;
    }
    if (!ordinary_file_name(name)) return input;
    if (end == std::u16string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::u16string(plain);
}

std::filesystem::path plain_form(const std::filesystem::path& path) {
  const auto& native = path.native();
  // Only a path that begins with the prefix needs converting at all.
  constexpr std::size_t prefix_size = extended_length_prefix.size();
  if (native.size() < prefix_size) return path;
  for (std::size_t i = 0; i < prefix_size; ++i) {
    if (static_cast<char16_t>(native[i]) != extended_length_prefix[i]) return path;
  }
  try {
    return std::filesystem::path(plain_form(std::u16string_view(path.u16string())));
  } catch (...) {  // not convertible to UTF-16: not valid Unicode, so it stays as it is
    return path;
  }
}

}  // namespace kit::core
