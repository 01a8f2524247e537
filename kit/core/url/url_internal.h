// Pieces of the URL parser shared by its source files (not part of the public interface).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kit::core::url_detail {

// A percent-encode set of the WHATWG URL Standard (section 1.3): a byte is encoded when its
// entry is true. Every byte >= 0x80 belongs to every set, so UTF-8 input is encoded byte by byte.
using EncodeSet = std::array<bool, 256>;

// The C0 control percent-encode set plus the bytes of `extra`.
[[nodiscard]] constexpr EncodeSet make_encode_set(std::string_view extra) {
  EncodeSet set{};
  for (int b = 0; b < 256; ++b) set[b] = b < 0x20 || b > 0x7E;
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}
// `parent` plus the bytes of `extra`.
[[nodiscard]] constexpr EncodeSet make_encode_set(std::string_view extra, const EncodeSet& parent) {
  EncodeSet set = parent;
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

inline constexpr EncodeSet kC0ControlSet = make_encode_set("");
inline constexpr EncodeSet kFragmentSet = make_encode_set(" \"<>`", kC0ControlSet);
inline constexpr EncodeSet kQuerySet = make_encode_set(" \"#<>", kC0ControlSet);
inline constexpr EncodeSet kSpecialQuerySet = make_encode_set("'", kQuerySet);
inline constexpr EncodeSet kPathSet = make_encode_set("?^`{}", kQuerySet);
inline constexpr EncodeSet kUserinfoSet = make_encode_set("/:;=@[\\]|", kPathSet);

inline constexpr char kHexUpper[] = "0123456789ABCDEF";

inline void percent_encode_byte(std::string& out, unsigned char b, const EncodeSet& set) {
  if (set[b]) {
    out += '%';
    out += kHexUpper[b >> 4];
    out += kHexUpper[b & 0xF];
  } else {
    out += static_cast<char>(b);
  }
}

inline void percent_encode(std::string& out, std::string_view in, const EncodeSet& set) {
  for (char c : in) percent_encode_byte(out, static_cast<unsigned char>(c), set);
}

[[nodiscard]] constexpr bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
[[nodiscard]] constexpr bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
[[nodiscard]] constexpr bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
[[nodiscard]] constexpr int hex_value(int c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}
[[nodiscard]] constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// True when `in` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view in);
// Appends `in` to `out`, each ill-formed sequence replaced by U+FFFD as the WHATWG Encoding
// Standard's UTF-8 decoder does (one U+FFFD per maximal ill-formed subpart).
void append_utf8_replacing_errors(std::string& out, std::string_view in);

// The host parser (WHATWG URL Standard, section 3.5). Writes the serialised host to `out`;
// false on failure. `is_opaque` is true for a URL that is not special.
[[nodiscard]] bool parse_host(std::string_view input, bool is_opaque, std::string& out);

// Domain to ASCII with beStrict false, for a domain that is not all ASCII (UTF-8 in `domain`).
// Writes the ASCII result to `out`; false on failure.
[[nodiscard]] bool unicode_domain_to_ascii(std::string_view domain, std::string& out);

}  // namespace kit::core::url_detail
