/*
 * Turns arbitrary bytes into valid UTF-8 and trims Unicode white space from UTF-8 text.
 * Utf8Decoder keeps an unfinished sequence between decode calls, so input may be split at any
 * byte; finish must follow the last piece, or a sequence cut off at the end goes unreported.
 * decode_utf8_lossy runs both steps on one complete string.
 */
#include "kit/core/text.h"

#include <array>
#include <cstring>

namespace kit::core {

// Does not reject surrogates or values above 0x10FFFF; the byte ranges in Utf8Decoder::decode keep
// them out. Example: 0x20AC takes the three-byte branch and becomes E2 82 AC.
void append_code_point(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Characters with the White_Space property (Unicode PropList.txt).
constexpr std::array<char32_t, 25> white_space = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_white_space(char32_t cp) {
  for (const char32_t w : white_space) {
    if (w == cp) return true;
  }
  return false;
}

// Decodes the character that begins at `pos` of valid UTF-8; returns its length.
std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t len = 1;
  if (b0 >= 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else {
    cp = b0;
    return 1;
  }
  // A lead byte that promises more than the text holds is stepped over as one byte, which keeps
  // the loop below within the text.
  if (pos + len > text.size()) return 1;
  for (std::size_t i = 1; i < len; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  return len;
}

// The end of the run of ASCII bytes that starts at `pos`, looked at eight bytes at a time.
std::size_t ascii_run_end(std::string_view bytes, std::size_t pos) {
  // The top bit of each byte, set only in non-ASCII bytes; the test gives the same answer in
  // either byte order.
  constexpr std::uint64_t high_bits = 0x8080808080808080u;
  while (pos + sizeof(std::uint64_t) <= bytes.size()) {
    std::uint64_t word = 0;
    // memcpy because the position need not be aligned for a 64-bit read.
    std::memcpy(&word, bytes.data() + pos, sizeof word);
    if ((word & high_bits) != 0) break;
    pos += sizeof word;
  }
  while (pos < bytes.size() && static_cast<std::uint8_t>(bytes[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

void Utf8Decoder::decode(std::string_view bytes, std::string& out) {
  out.reserve(out.size() + bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    if (needed_ == 0) {
      // Copy a run of ASCII at once: the common case.
      if (byte < 0x80) {
        const std::size_t end = ascii_run_end(bytes, i + 1);
        out.append(bytes.substr(i, end - i));
        i = end;
        continue;
      }
      // C0 and C1 could only begin overlong forms, so they fall through to the replacement below,
      // as do stray continuation bytes.
      if (byte >= 0xC2 && byte <= 0xDF) {
        needed_ = 1;
        code_point_ = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        // These limits bind the second byte only: after E0 they exclude overlong forms, after ED
        // the surrogates.
        if (byte == 0xE0) lower_ = 0xA0;
        if (byte == 0xED) upper_ = 0x9F;
        needed_ = 2;
        code_point_ = byte & 0x0F;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        // After F0 the limit excludes overlong forms, after F4 values above 0x10FFFF.
        if (byte == 0xF0) lower_ = 0x90;
        if (byte == 0xF4) upper_ = 0x8F;
        needed_ = 3;
        code_point_ = byte & 0x07;
      } else {
        out += replacement_character;
      }
      ++i;
      continue;
    }
    if (byte < lower_ || byte > upper_) {
      // The sequence is cut short; the byte is looked at again as a start.
      code_point_ = 0;
      needed_ = seen_ = 0;
      lower_ = 0x80;
      upper_ = 0xBF;
      out += replacement_character;
      // i has not moved, so E2 82 41 yields one replacement character and then "A".
      continue;
    }
    // Back to the full continuation range, since a narrowed one holds for just the second byte.
    lower_ = 0x80;
    upper_ = 0xBF;
    code_point_ = (code_point_ << 6) | (byte & 0x3F);
    ++seen_;
    ++i;
    if (seen_ == needed_) {
      append_code_point(code_point_, out);
      code_point_ = 0;
      needed_ = seen_ = 0;
    }
  }
}

void Utf8Decoder::finish(std::string& out) {
  // One replacement stands for the whole unfinished sequence, however many of its bytes were seen.
  if (needed_ != 0) out += replacement_character;
  code_point_ = 0;
  needed_ = seen_ = 0;
  lower_ = 0x80;
  upper_ = 0xBF;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  Utf8Decoder decoder;
  decoder.decode(bytes, out);
  decoder.finish(out);
  return out;
}

// Expects valid UTF-8, as decode_at does. The result is a view into the same storage, so it must
// not outlive the text.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_at(text, begin, cp);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    (void)decode_at(text, start, cp);
    if (!is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kit::core
