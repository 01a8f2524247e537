// The hand-off message between two instances of the program, shared by every platform.
//
// A later start sends the running instance its working directory and arguments as one payload:
// UTF-8 text, not terminated, made of the working directory followed, for each argument in
// order (the program path first), by one NUL byte and the argument. Two data identifiers are
// understood: 1543 (NUL-separated, as sent here) and 1542, the older form, whose text ends at
// its first NUL byte and uses "|" as separator. On a byte stream the payload travels in a frame:
// data identifier and payload length as 32-bit little-endian numbers, then the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kit::core {

inline constexpr std::uint32_t handoff_data_id = 1543;
inline constexpr std::uint32_t legacy_handoff_data_id = 1542;

// The largest payload a running instance accepts.
inline constexpr std::size_t handoff_max_payload = std::size_t{1} << 20;

inline constexpr std::size_t handoff_frame_header_size = 8;

// The one byte a running instance answers once it has handled a hand-off.
inline constexpr char handoff_answer = '\x06';

struct Handoff {
  std::string cwd;
  std::vector<std::string> args;
  friend bool operator==(const Handoff&, const Handoff&) = default;
};

// The 1543 payload, made valid UTF-8 (each maximal ill-formed subpart becomes U+FFFD). An unknown
// working directory is passed as empty text. Arguments that would take the payload past `max_bytes`
// are left off, from the first one that does not fit. Arguments never contain NUL (they come from a
// C argument vector).
[[nodiscard]] std::string encode_handoff(std::string_view cwd, std::span<const std::string> args,
                                         std::size_t max_bytes = handoff_max_payload);

// The hand-off in a payload; nothing for a data identifier that is not a hand-off.
[[nodiscard]] std::optional<Handoff> decode_handoff(std::uint32_t data_id,
                                                    std::string_view payload);

struct FrameHeader {
  std::uint32_t data_id = 0;
  std::uint32_t length = 0;
  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

enum class FrameError : std::uint8_t {
  short_header,  // fewer than handoff_frame_header_size bytes
  too_large,     // the announced payload is larger than handoff_max_payload
};

[[nodiscard]] std::string encode_frame(std::uint32_t data_id, std::string_view payload);

// Reads the header at the start of `bytes` (which may hold more).
[[nodiscard]] std::expected<FrameHeader, FrameError> parse_frame_header(std::string_view bytes);

}  // namespace kit::core
