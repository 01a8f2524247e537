// UTF-8 text from untrusted bytes: a streaming lossy decoder and Unicode white-space trimming.
//
// The decoder follows the WHATWG Encoding Standard's UTF-8 decoder: every maximal ill-formed
// subpart becomes one U+FFFD. Because it keeps the unfinished end of one piece for the next,
// a sequence split across two reads decodes as if it had arrived whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kit::core {

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";  // U+FFFD

class Utf8Decoder {
 public:
  // Appends the decoded text of `bytes` to `out`; an unfinished sequence at the end is kept.
  void decode(std::string_view bytes, std::string& out);
  // Ends the stream: an unfinished sequence becomes U+FFFD.
  void finish(std::string& out);
  [[nodiscard]] bool pending() const { return needed_ != 0; }

 private:
  char32_t code_point_ = 0;
  std::uint8_t seen_ = 0;
  std::uint8_t needed_ = 0;
  std::uint8_t lower_ = 0x80;
  std::uint8_t upper_ = 0xBF;
};

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_code_point(char32_t cp, std::string& out);

// Decodes a complete piece of bytes; invalid sequences become U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends of valid UTF-8.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace kit::core
