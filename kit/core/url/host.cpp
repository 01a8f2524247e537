// Host parsing and serialisation (WHATWG URL Standard, section 3): domains, IPv4, IPv6 and
// opaque hosts.
#include <array>
#include <cstddef>
#include <cstdint>

#include "url_internal.h"

namespace kit::core::url_detail {
namespace {

constexpr std::size_t kIpv6Pieces = 8;
constexpr std::size_t kMaxHexDigitsPerPiece = 4;
constexpr std::size_t kMaxIpv4Parts = 4;
constexpr std::uint64_t kMaxIpv4Octet = 255;
// IPv4 numbers are parsed with saturation at this value, which is already too large for any
// part, so long digit runs cannot overflow.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 40;

// The table is indexed by byte value and has 128 entries, so members must be ASCII and a lookup
// must first check that the byte is below 0x80.
constexpr std::array<bool, 128> make_table(std::string_view members, bool controls) {
  std::array<bool, 128> t{};
  for (char c : members) t[static_cast<unsigned char>(c)] = true;
  if (controls) {
    for (int i = 0; i < 0x20; ++i) t[i] = true;
    t[0x7F] = true;
  }
  return t;
}

// Forbidden host code points, and forbidden domain code points (those plus C0 controls, "%"
// and DEL). NUL is added by hand since a string literal cannot hold it conveniently.
constexpr std::array<bool, 128> kForbiddenHost = [] {
  auto t = make_table("\t\n\r #/:<>?@[\\]^|", false);
  t[0] = true;
  return t;
}();
constexpr std::array<bool, 128> kForbiddenDomain = [] {
  auto t = make_table("\t\n\r #/:<>?@[\\]^|%", true);
  t[0] = true;
  return t;
}();

bool contains_forbidden(std::string_view s, const std::array<bool, 128>& table) {
  for (char c : s) {
    // Without the cast a byte of 0x80 or more could become a negative index where char is signed.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && table[b]) return true;
  }
  return false;
}

// --- IPv6 -------------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, kIpv6Pieces>;

// Takes the text between the brackets. When it returns false, address may be partly filled and
// must not be used.
bool parse_ipv6(std::string_view in, Ipv6& address) {
  address.fill(0);
  std::size_t piece = 0;
  // Index of the piece that follows "::", or -1 while none has been seen.
  std::ptrdiff_t compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  // Yields -1 past the end, so looking ahead needs no bounds check.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    // "::" itself takes up a piece, so it stands for at least one zero piece.
    ++piece;
    compress = static_cast<std::ptrdiff_t>(piece);
  }
  while (at(p) != -1) {
    if (piece == kIpv6Pieces) return false;
    if (at(p) == ':') {
      // A second "::" would leave the length of each zero run undecided.
      if (compress != -1) return false;
      ++p;
      ++piece;
      compress = static_cast<std::ptrdiff_t>(piece);
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Four digits at most keep the value within 16 bits; a fifth is refused below as an unexpected
    // character.
    while (length < kMaxHexDigitsPerPiece && is_ascii_hex_digit(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return false;
      // The digits were read as hexadecimal, so go back and read them again as decimal.
      p -= length;
      if (piece > kIpv6Pieces - 2) return false;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return false;
          }
        }
        if (!is_ascii_digit(at(p))) return false;
        while (is_ascii_digit(at(p))) {
          const int digit = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = digit;
          } else if (ipv4_piece == 0) {
            return false;  // no leading zeros
          } else {
            ipv4_piece = ipv4_piece * 10 + digit;
          }
          // Checked after every digit, so a long run of digits is refused before the int can
          // overflow.
          if (ipv4_piece > static_cast<int>(kMaxIpv4Octet)) return false;
          ++p;
        }
        // Two numbers share a piece: 192 and then 168 give 192 * 0x100 + 168 = 0xC0A8. The piece
        // advances after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      // The inner loop has read to the end of the text, so an embedded IPv4 address can only come
      // last.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused; in "::" the second colon is left for the next pass
      // of the loop.
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces written after "::" to the end, last one first, leaving zeros between. For
    // "1::2", piece is 3 and compress is 2, so one swap moves the 2 from index 2 to index 7.
    auto swaps = static_cast<std::ptrdiff_t>(piece) - compress;
    std::size_t i = kIpv6Pieces - 1;
    while (i != 0 && swaps > 0) {
      std::swap(address[i], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --i;
      --swaps;
    }
  } else if (piece != kIpv6Pieces) {
    return false;
  }
  return true;
}

void append_hex(std::string& out, unsigned v) {
  // Four digits are enough because a piece has 16 bits. They are collected lowest first and
  // written in reverse, and the do loop makes zero come out as "0".
  char digits[4];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (count > 0) out += digits[--count];
}

void serialize_ipv6(const Ipv6& address, std::string& out) {
  // Compress the first longest run of two or more zero pieces.
  std::ptrdiff_t compress = -1;
  // Starting at 1 leaves a lone zero piece uncompressed, and the strict comparison below keeps the
  // first of equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < kIpv6Pieces;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < kIpv6Pieces && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = static_cast<std::ptrdiff_t>(i);
    }
    i = j;
  }
  out += '[';
  bool ignore_zero = false;
  for (std::size_t i = 0; i < kIpv6Pieces; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == static_cast<std::ptrdiff_t>(i)) {
      // The piece before has already written its colon, so one more completes "::"; at index 0
      // there is none and both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    append_hex(out, address[i]);
    if (i != kIpv6Pieces - 1) out += ':';
  }
  out += ']';
}

// --- IPv4 -------------------------------------------------------------------------------------

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal. Values saturate at
// kIpv4NumberCap. False on failure.
bool parse_ipv4_number(std::string_view in, std::uint64_t& value) {
  if (in.empty()) return false;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    // "0x" with no digits after it passes the loop below untouched and counts as 0.
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    // A leading zero means octal: "010" is 8, and "08" fails on the digit 8.
    in.remove_prefix(1);
    radix = 8;
  }
  value = 0;
  for (char c : in) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return false;
    }
    value = value * radix + digit;
    // Capping on each pass bounds the next product: 2^40 * 16 + 15 fits easily in 64 bits.
    if (value > kIpv4NumberCap) value = kIpv4NumberCap;
  }
  return true;
}

bool ends_in_a_number(std::string_view in) {
  if (!in.empty() && in.back() == '.') {
    in.remove_suffix(1);
    if (in.empty()) return false;
  }
  const std::size_t dot = in.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
  // An all-digit last label counts even when it is not a valid number, such as "08"; the host then
  // fails in parse_ipv4 instead of passing as a domain.
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  std::uint64_t ignored = 0;
  return parse_ipv4_number(last, ignored);
}

bool parse_ipv4(std::string_view in, std::uint32_t& address) {
  if (!in.empty() && in.back() == '.' && in.size() > 1) in.remove_suffix(1);
  std::array<std::uint64_t, kMaxIpv4Parts> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = in.find('.', start);
    const std::string_view part =
        in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Tested before numbers[count] is written, so a fifth part cannot run past the array.
    if (count == kMaxIpv4Parts) return false;
    if (!parse_ipv4_number(part, numbers[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > kMaxIpv4Octet) return false;
  }
  // The last number fills the bytes the earlier parts leave.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return false;
  std::uint64_t result = numbers[count - 1];
  // For "127.1" the limit is 2^24, the last number gives 1, and 127 is shifted by 24 bits, which
  // makes 127.0.0.1.
  for (std::size_t i = 0; i + 1 < count; ++i) result += numbers[i] << (8 * (3 - i));
  address = static_cast<std::uint32_t>(result);
  return true;
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out += '.';
  }
}

// --- domains ----------------------------------------------------------------------------------

void percent_decode(std::string_view in, std::string& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A "%" not followed by two hexadecimal digits is copied as it stands; for a domain,
    // kForbiddenDomain then refuses it.
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex_digit(in[i + 1]) &&
        is_ascii_hex_digit(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
}

}  // namespace

// Appends the serialised host to out. Each failure is found before anything is appended, so out is
// unchanged when this returns false.
bool parse_host(std::string_view input, bool is_opaque, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return false;
    Ipv6 address;
    if (!parse_ipv6(input.substr(1, input.size() - 2), address)) return false;
    serialize_ipv6(address, out);
    return true;
  }
  if (is_opaque) {
    // An opaque host is not percent-decoded, and "%" is allowed in it.
    if (contains_forbidden(input, kForbiddenHost)) return false;
    percent_encode(out, input, kC0ControlSet);
    return true;
  }

  // Reused across calls on the same thread to keep their capacity, so each must be cleared before
  // it is filled.
  thread_local std::string decoded;
  thread_local std::string repaired;
  thread_local std::string ascii;
  decoded.clear();
  ascii.clear();
  percent_decode(input, decoded);

  bool all_ascii = true;
  for (char c : decoded) all_ascii = all_ascii && static_cast<unsigned char>(c) < 0x80;
  if (all_ascii) {
    // ToASCII maps ASCII to lowercase, and where it would fail on an all-ASCII domain the
    // Standard now accepts the lowercased domain instead (whatwg/url#914).
    for (char c : decoded) ascii += ascii_lower(c);
  } else {
    std::string_view domain = decoded;
    // Percent-decoding can produce any bytes, so ill-formed UTF-8 is repaired before the Unicode
    // conversion.
    if (!is_valid_utf8(decoded)) {
      repaired.clear();
      append_utf8_replacing_errors(repaired, decoded);
      domain = repaired;
    }
    if (!unicode_domain_to_ascii(domain, ascii)) return false;
  }
  // Checked on the decoded text so that escapes cannot hide a delimiter: "a%2Fb" becomes "a/b" and
  // is refused.
  if (ascii.empty() || contains_forbidden(ascii, kForbiddenDomain)) return false;

  if (ends_in_a_number(ascii)) {
    std::uint32_t address = 0;
    if (!parse_ipv4(ascii, address)) return false;
    serialize_ipv4(address, out);
    return true;
  }
  out += ascii;
  return true;
}

}  // namespace kit::core::url_detail
