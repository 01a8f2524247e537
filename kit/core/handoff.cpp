#include "kit/core/handoff.h"

namespace kit::core {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";
constexpr char handoff_separator = '\0';
constexpr char legacy_separator = '|';
constexpr unsigned char continuation_low = 0x80;
constexpr unsigned char continuation_high = 0xBF;

// How many continuation bytes follow `lead`, and the range the first of them must lie in
// (which rules out overlong forms, surrogates and code points past U+10FFFF).
struct LeadRule {
  int continuations = -1;  // -1: not a lead byte
  unsigned char low = continuation_low;
  unsigned char high = continuation_high;
};

LeadRule lead_rule(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1};
  if (lead == 0xE0) return {2, 0xA0};
  if (lead == 0xED) return {2, continuation_low, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {2};
  if (lead == 0xF0) return {3, 0x90};
  if (lead >= 0xF1 && lead <= 0xF3) return {3};
  if (lead == 0xF4) return {3, continuation_low, 0x8F};
  return {};
}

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

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFFu));
  }
}

std::uint32_t get_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  }
  return value;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < continuation_low) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    LeadRule rule = lead_rule(lead);
    if (rule.continuations < 0) {
      out += replacement_character;
      ++i;
      continue;
    }
    std::size_t next = i + 1;
    int seen = 0;
    while (seen < rule.continuations && next < bytes.size()) {
      const auto byte = static_cast<unsigned char>(bytes[next]);
      if (byte < rule.low || byte > rule.high) break;
      rule.low = continuation_low;
      rule.high = continuation_high;
      ++next;
      ++seen;
    }
    if (seen == rule.continuations) {
      out.append(bytes.substr(i, next - i));
    } else {
      out += replacement_character;  // the byte that broke the sequence starts the next one
    }
    i = next;
  }
  return out;
}

std::string encode_handoff(std::string_view cwd, std::span<const std::string> args,
                           std::size_t max_bytes) {
  std::string payload = to_valid_utf8(cwd);
  for (const auto& arg : args) {
    const std::string text = to_valid_utf8(arg);
    if (payload.size() + 1 + text.size() > max_bytes) break;
    payload.push_back(handoff_separator);
    payload += text;
  }
  return payload;
}

std::optional<Handoff> decode_handoff(std::uint32_t data_id, std::string_view payload) {
  std::vector<std::string> pieces;
  if (data_id == handoff_data_id) {
    pieces = split(to_valid_utf8(payload), handoff_separator);
  } else if (data_id == legacy_handoff_data_id) {
    const std::string_view text = payload.substr(0, payload.find(handoff_separator));
    pieces = split(to_valid_utf8(text), legacy_separator);
  } else {
    return std::nullopt;
  }
  Handoff handoff;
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

}  // namespace kit::core
