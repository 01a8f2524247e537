#include "kit/core/file_naming.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <type_traits>

#include "kit/core/text.h"

namespace kit::core {

namespace {

constexpr std::uint64_t first_copy_number = 2;

constexpr bool is_continuation_byte(unsigned char byte) {
  return (byte & 0xC0U) == 0x80U;
}
// Lead bytes of four-byte sequences: code points above U+FFFF, two UTF-16 units each.
constexpr bool is_four_byte_lead(unsigned char byte) {
  return byte >= 0xF0U;
}

std::size_t code_point_length(unsigned char lead, NameLimit::Unit unit) {
  if (unit == NameLimit::Unit::utf16_units) return is_four_byte_lead(lead) ? 2 : 1;
  if (lead < 0x80U) return 1;
  if (lead < 0xE0U) return 2;
  return lead < 0xF0U ? 3 : 4;
}

// The end of the longest start of `text` made of whole code points and at most `max` units long.
std::size_t code_point_cut(std::string_view text, std::size_t max, NameLimit::Unit unit) {
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    const auto lead = static_cast<unsigned char>(text[end]);
    used += code_point_length(lead, unit);
    if (used > max) break;
    std::size_t next = end + 1;
    while (next < text.size() && is_continuation_byte(static_cast<unsigned char>(text[next]))) {
      ++next;
    }
    end = next;
  }
  return end;
}

struct BreakIteratorCloser {
  void operator()(UBreakIterator* iterator) const noexcept { ubrk_close(iterator); }
};
struct TextCloser {
  void operator()(UText* text) const noexcept { (void)utext_close(text); }
};

// The last grapheme cluster boundary of `text` at or before byte `end` (a code point boundary),
// or `end` itself when ICU cannot tell or the first cluster already reaches past it.
std::size_t grapheme_cut(std::string_view text, std::size_t end) {
  if (end == 0 || end == text.size()) return end;
  UErrorCode status = U_ZERO_ERROR;
  // The whole text, not only its start: whether `end` is a boundary depends on what follows.
  const std::unique_ptr<UText, TextCloser> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
  const std::unique_ptr<UBreakIterator, BreakIteratorCloser> clusters(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  if (U_FAILURE(status)) return end;
  ubrk_setUText(clusters.get(), utext.get(), &status);
  if (U_FAILURE(status)) return end;
  // On UTF-8 text the iterator's offsets are byte offsets.
  const auto native_end = static_cast<std::int32_t>(end);
  if (ubrk_isBoundary(clusters.get(), native_end) != 0) return end;
  const std::int32_t before = ubrk_preceding(clusters.get(), native_end);
  return before > 0 ? static_cast<std::size_t>(before) : end;
}

// UTF-16 surrogates (The Unicode Standard, 3.9): a high one then a low one make one code point.
constexpr char32_t high_surrogate_first = 0xD800;
constexpr char32_t low_surrogate_first = 0xDC00;
constexpr char32_t surrogate_end = 0xE000;
constexpr char32_t first_supplementary = 0x10000;
constexpr unsigned surrogate_bits = 10;

// A path's text as UTF-8, with U+FFFD for whatever is not text: POSIX names are bytes, which may
// be anything; Windows names are UTF-16, which may hold unpaired surrogates.
// (A template, so that only the branch of this system is compiled.)
template <class Path>
std::string name_text(const Path& name) {
  const auto& native = name.native();
  if constexpr (std::is_same_v<typename Path::value_type, char>) {
    return decode_utf8_lossy(native);
  } else {
    std::string text;
    for (std::size_t i = 0; i < native.size(); ++i) {
      const auto unit = static_cast<char32_t>(native[i]);
      const bool high = unit >= high_surrogate_first && unit < low_surrogate_first;
      const auto next = i + 1 < native.size() ? static_cast<char32_t>(native[i + 1]) : 0;
      if (high && next >= low_surrogate_first && next < surrogate_end) {
        append_code_point(first_supplementary + ((unit - high_surrogate_first) << surrogate_bits) +
                              (next - low_surrogate_first),
                          text);
        ++i;
      } else if (unit >= high_surrogate_first && unit < surrogate_end) {
        text += replacement_character;
      } else {
        append_code_point(unit, text);
      }
    }
    return text;
  }
}

// UTF-8 text as a path on every system (a plain string would be read in the ANSI code page on
// Windows).
std::filesystem::path path_from_utf8(std::string_view text) {
  return {std::u8string(text.begin(), text.end())};
}

// What Win32 file names may not hold ("Naming Files, Paths, and Namespaces"), besides controls.
constexpr std::string_view windows_reserved_characters = "<>:\"/\\|?*";
constexpr char windows_replacement = '_';
constexpr unsigned char first_printable = 0x20;
constexpr std::string_view windows_dropped_ends = ". ";
// Device names, whatever extension follows them; matched without regard to case.
constexpr std::array<std::string_view, 6> windows_devices = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
constexpr std::array<std::string_view, 2> windows_numbered_devices = {"COM", "LPT"};
// The digits after COM and LPT that make a device: 0-9 and the superscripts 1, 2 and 3 (UTF-8).
constexpr std::array<std::string_view, 13> windows_device_digits = {
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};

bool equal_ascii_case_insensitive(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

bool is_windows_device(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const auto device : windows_devices) {
    if (equal_ascii_case_insensitive(base, device)) return true;
  }
  for (const auto prefix : windows_numbered_devices) {
    if (base.size() <= prefix.size() ||
        !equal_ascii_case_insensitive(base.substr(0, prefix.size()), prefix)) {
      continue;
    }
    const auto digit = base.substr(prefix.size());
    if (std::find(windows_device_digits.begin(), windows_device_digits.end(), digit) !=
        windows_device_digits.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string windows_file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < first_printable ||
        windows_reserved_characters.find(c) != std::string_view::npos) {
      c = windows_replacement;
    }
  }
  const auto kept = out.find_last_not_of(windows_dropped_ends);
  out.resize(kept == std::string::npos ? 0 : kept + 1);
  if (!out.empty() && is_windows_device(out)) out.insert(out.begin(), windows_replacement);
  return out;
}

std::string usable_file_name(const std::filesystem::path& proposed, std::string_view fallback,
                             NameLimit::Rules rules) {
  std::string name = name_text(proposed.filename());
  if (rules == NameLimit::Rules::windows) name = windows_file_name(name);
  if (name.empty() || name == "." || name == "..") return std::string(fallback);
  return name;
}

std::optional<std::string> unnumbered_name(std::string_view name) {
  // The last " (n)" that ends the name or comes right before a full stop: a counter may stand
  // before the last extension ("archive.tar (2).gz") or before a double one ("name (1).tar.gz").
  constexpr std::string_view counter_start = " (";
  for (auto open = name.rfind(counter_start); open != std::string_view::npos && open > 0;
       open = name.rfind(counter_start, open - 1)) {
    const auto digits_start = open + counter_start.size();
    const auto close = name.find(')', digits_start);
    if (close == std::string_view::npos) continue;
    const auto digits = name.substr(digits_start, close - digits_start);
    const bool number =
        !digits.empty() && digits.front() != '0' &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (number && (close + 1 == name.size() || name[close + 1] == '.')) {
      return std::string(name.substr(0, open)) + std::string(name.substr(close + 1));
    }
  }
  return std::nullopt;
}

NameParts split_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::size_t name_length(std::string_view name, NameLimit::Unit unit) {
  if (unit == NameLimit::Unit::utf8_bytes) return name.size();
  std::size_t units = 0;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (!is_continuation_byte(byte)) units += code_point_length(byte, unit);
  }
  return units;
}

std::string_view cut_text(std::string_view text, std::size_t max, NameLimit::Unit unit) {
  if (name_length(text, unit) <= max) return text;
  return text.substr(0, grapheme_cut(text, code_point_cut(text, max, unit)));
}

std::optional<std::string> nth_file_name(std::string_view name, std::uint64_t n, NameLimit limit) {
  auto parts = split_file_name(name);
  const std::string counter = n >= first_copy_number ? " (" + std::to_string(n) + ")" : "";
  const auto fitted = [&](const NameParts& p) -> std::optional<std::string> {
    const std::size_t fixed =
        name_length(counter, limit.unit) + name_length(p.extension, limit.unit);
    if (fixed >= limit.max) return std::nullopt;
    // Windows rules may lengthen the name (a device gets a prefix): then the stem is cut shorter.
    for (std::size_t room = limit.max - fixed; room > 0; --room) {
      const auto stem = cut_text(p.stem, room, limit.unit);
      if (stem.empty()) return std::nullopt;
      std::string whole = std::string(stem) + counter + p.extension;
      if (limit.rules == NameLimit::Rules::windows) whole = windows_file_name(whole);
      if (whole.empty()) return std::nullopt;
      if (name_length(whole, limit.unit) <= limit.max) return whole;
      room = std::min(room, name_length(stem, limit.unit));
    }
    return std::nullopt;
  };
  if (auto whole = fitted(parts)) return whole;
  if (parts.extension.empty()) return std::nullopt;
  // No room for the stem beside the extension: the extension is cut like the rest of the name.
  parts.stem += parts.extension;
  parts.extension.clear();
  return fitted(parts);
}

std::expected<std::filesystem::path, NamingError> claim_free_path(const std::filesystem::path& dir,
                                                                  std::string_view name,
                                                                  NameLimit limit,
                                                                  const ClaimName& claim) {
  for (std::uint64_t n = 1;; ++n) {
    const auto candidate_name = nth_file_name(name, n, limit);
    if (!candidate_name) return std::unexpected(NamingError::no_room);
    auto candidate = dir / path_from_utf8(*candidate_name);
    switch (claim(candidate)) {
      case Claim::claimed:
        return candidate;
      case Claim::taken:
        break;
      case Claim::failed:
        return std::unexpected(NamingError::claim_failed);
    }
  }
}

}  // namespace kit::core
