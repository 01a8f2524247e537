// The hand-off message between two instances of the program, shared by every platform.
//
// A later start sends the running instance its working directory and arguments as one payload:
// UTF-8 text, not terminated, made of the working directory followed, for each argument in
// order (the program path first), by one NUL byte and the argument. Two data identifiers are
// understood: 1543 (NUL-separated, as sent here) and 1542, the older form, whose text ends at
// its first NUL byte and uses "|" as separator. On a byte stream the payload travels in a frame:
// data identifier and payload length as 32-bit little-endian numbers, then the payload.
//
// On a byte stream a second frame may follow the hand-off's: data identifier 1544 carrying the
// activation token that the later start's launcher gave it (XDG_ACTIVATION_TOKEN on Wayland,
// DESKTOP_STARTUP_ID on X11), with which the running instance may take the focus. A running
// instance that knows only the hand-off reads its frame and never looks past it, so the token is
// lost on it and nothing else; one that knows the token takes the trailing frame when it has
// arrived with the hand-off.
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
inline constexpr std::uint32_t activation_token_data_id = 1544;

// The longest activation token passed on; launchers' tokens are far shorter.
inline constexpr std::size_t activation_token_max = 512;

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

// Whether `token` may travel and be used: 1 to activation_token_max bytes of visible ASCII.
[[nodiscard]] bool valid_activation_token(std::string_view token);

// The frame carrying `token`; empty for a token that is not valid.
[[nodiscard]] std::string encode_activation_frame(std::string_view token);

// What follows a hand-off's frame on the stream.
struct Trailer {
  bool complete = true;          // false: part of a token frame has come, wait for the rest
  std::string activation_token;  // empty: none, or one that is not valid or not a token frame
  friend bool operator==(const Trailer&, const Trailer&) = default;
};

// Reads `rest`, the bytes received after a whole hand-off frame. Nothing at all is complete and
// without a token: the sender had none, or is an older one.
[[nodiscard]] Trailer read_trailer(std::string_view rest);

}  // namespace kit::core
