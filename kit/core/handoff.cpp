/*
 * Packs a working directory and its arguments into one NUL-separated payload, wraps payloads in
 * frames of id, length and bytes, and reads both back. decode_handoff picks the separator by data
 * id, since a legacy form is also accepted. An activation token travels in a frame of its own:
 * encode_activation_frame builds it and read_trailer parses it, both applying
 * valid_activation_token.
 */
#include "kit/core/handoff.h"

#include <algorithm>

#include "kit/core/text.h"

namespace kit::core {
namespace {

constexpr char handoff_separator = '\0';
constexpr char legacy_separator = '|';

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Least significant byte first whatever the host's byte order: 0x0102 is written as 02 01 00 00,
// which get_u32 reverses.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFFu));
  }
}

// Does not check the size: the caller must pass at least four bytes.
std::uint32_t get_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  }
  return value;
}

}  // namespace

std::string encode_handoff(std::string_view cwd, std::span<const std::string> args,
                           std::size_t max_bytes) {
  std::string payload = decode_utf8_lossy(cwd);
  for (const auto& arg : args) {
    const std::string text = decode_utf8_lossy(arg);
    // The 1 is the separator. The first argument that does not fit ends the list, so what is sent
    // is a gapless prefix of the arguments.
    if (payload.size() + 1 + text.size() > max_bytes) break;
    payload.push_back(handoff_separator);
    payload += text;
  }
  return payload;
}

std::optional<Handoff> decode_handoff(std::uint32_t data_id, std::string_view payload) {
  std::vector<std::string> pieces;
  if (data_id == handoff_data_id) {
    pieces = split(decode_utf8_lossy(payload), handoff_separator);
  } else if (data_id == legacy_handoff_data_id) {
    // Legacy text stops at the first NUL; without one, find gives npos and substr keeps the whole
    // payload.
    const std::string_view text = payload.substr(0, payload.find(handoff_separator));
    pieces = split(decode_utf8_lossy(text), legacy_separator);
  } else {
    return std::nullopt;
  }
  Handoff handoff;
  // split returns at least one piece even for empty text, so front() exists and begin() + 1 is at
  // most end().
  handoff.cwd = std::move(pieces.front());
  handoff.args.assign(std::make_move_iterator(pieces.begin() + 1),
                      std::make_move_iterator(pieces.end()));
  return handoff;
}

std::string encode_frame(std::uint32_t data_id, std::string_view payload) {
  std::string frame;
  frame.reserve(handoff_frame_header_size + payload.size());
  put_u32(frame, data_id);
  put_u32(frame, static_cast<std::uint32_t>(payload.size()));
  frame += payload;
  return frame;
}

std::expected<FrameHeader, FrameError> parse_frame_header(std::string_view bytes) {
  if (bytes.size() < handoff_frame_header_size) return std::unexpected(FrameError::short_header);
  const FrameHeader header{get_u32(bytes), get_u32(bytes.substr(4))};
  if (header.length > handoff_max_payload) return std::unexpected(FrameError::too_large);
  return header;
}

bool valid_activation_token(std::string_view token) {
  constexpr char first_visible = '!';
  constexpr char last_visible = '~';
  return !token.empty() && token.size() <= activation_token_max &&
         std::ranges::all_of(token, [](char c) { return c >= first_visible && c <= last_visible; });
}

std::string encode_activation_frame(std::string_view token) {
  if (!valid_activation_token(token)) return {};
  return encode_frame(activation_token_data_id, token);
}

Trailer read_trailer(std::string_view rest) {
  if (rest.empty()) return {};
  const auto header = parse_frame_header(rest);
  // A header cut short gives false, as does a payload cut short below; an oversized length gives
  // true with no token.
  if (!header) return Trailer{header.error() != FrameError::short_header, {}};
  if (header->data_id != activation_token_data_id || header->length > activation_token_max) {
    return {};
  }
  if (rest.size() < handoff_frame_header_size + header->length) return Trailer{false, {}};
  const std::string_view token = rest.substr(handoff_frame_header_size, header->length);
  if (!valid_activation_token(token)) return {};
  return Trailer{true, std::string(token)};
}

}  // namespace kit::core
