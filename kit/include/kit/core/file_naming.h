// Choosing a file name in a folder without overwriting anything: the usable part of a proposed
// name, names shortened to the folder's limit, and numbered copies "stem (n).ext" from 2 upward.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kit::core {

// A name split at its last full stop, unless that is the first character: "archive.tar.gz" ->
// {"archive.tar", ".gz"}; "notes" -> {"notes", ""}; ".bashrc" -> {".bashrc", ""};
// "draft." -> {"draft", "."}.
struct NameParts {
  std::string stem;
  std::string extension;  // "" or a full stop and what follows it
};
[[nodiscard]] NameParts split_file_name(std::string_view name);

// The longest name one folder takes, in the units its file system counts: bytes of UTF-8 on
// POSIX systems (NAME_MAX), UTF-16 code units on Windows (NTFS: 255).
// Also which names the folder's system takes at all: POSIX takes any name without "/" or NUL;
// Windows refuses or silently changes many more (see `windows_file_name`).
struct NameLimit {
  enum class Unit : std::uint8_t { utf8_bytes, utf16_units };
  enum class Rules : std::uint8_t { posix, windows };
  std::size_t max = 0;
  Unit unit = Unit::utf8_bytes;
  Rules rules = Rules::posix;
};

// `name` as a name Windows keeps as it is and that names a file of its own (Win32 "Naming Files,
// Paths, and Namespaces"): < > : " / \ | ? * and control characters become "_"; trailing dots
// and spaces, which Windows drops, go; a name whose part before its first dot is a device
// (CON, PRN, AUX, NUL, COM0-9, LPT0-9 and their superscript-digit forms, CONIN$, CONOUT$, in
// any case, trailing spaces ignored) gets a "_" in front, its extension kept. Empty when
// nothing is left.
[[nodiscard]] std::string windows_file_name(std::string_view name);

// The last component of `proposed` as text (ill-formed UTF-8 becomes U+FFFD); `fallback` when there
// is none, when it is empty, or when it is "." or ".." (which name no file of their own).
// Under Windows rules the name is also made one that Windows keeps (`windows_file_name`).
[[nodiscard]] std::string usable_file_name(const std::filesystem::path& proposed,
                                           std::string_view fallback,
                                           NameLimit::Rules rules = NameLimit::Rules::posix);

// The length of valid UTF-8 `name` in `unit`s.
[[nodiscard]] std::size_t name_length(std::string_view name, NameLimit::Unit unit);

// The longest start of valid UTF-8 `text` that is at most `max` `unit`s long and ends between
// two user-perceived characters (grapheme clusters, UAX #29), so that an accent is never cut
// from its letter; when even the first character is longer, between two code points.
[[nodiscard]] std::string_view cut_text(std::string_view text, std::size_t max,
                                        NameLimit::Unit unit);

// The n-th name of `name` within `limit`: n = 1 is the name itself, n >= 2 the copy
// "stem (n).ext" ("model.glb", 2 -> "model (2).glb"). A name that does not fit loses the end of
// its stem; the extension and the counter stay whole. An extension that would leave no room for
// the stem counts as part of the stem. Empty when not even one character of the stem fits.
// Under Windows rules the result is one that Windows keeps (a cut may end the stem in a dot).
[[nodiscard]] std::optional<std::string> nth_file_name(std::string_view name, std::uint64_t n,
                                                       NameLimit limit);

// The name a numbered copy was numbered from: its last " (n)" (n >= 1, no leading zero) that
// ends the name or stands before a full stop, taken out ("report (1).txt" -> "report.txt",
// "name (1).tar.gz" -> "name.tar.gz"); empty for a name without one.
[[nodiscard]] std::optional<std::string> unnumbered_name(std::string_view name);

// What claiming a name in a folder found.
enum class Claim : std::uint8_t {
  claimed,  // nothing had that name; a file of that name is ours now
  taken,    // something has that name already
  failed,   // the folder refused for another reason (no folder, no permission, too long, ...)
};
using ClaimName = std::function<Claim(const std::filesystem::path& candidate)>;

enum class NamingError : std::uint8_t {
  no_room,       // the limit leaves no room for a name of this shape
  claim_failed,  // the folder refused a name for a reason other than its being taken
};

// The first of the names `nth_file_name` gives for n = 1, 2, 3, ... in `dir` that `claim`
// claims. `claim` decides whether a candidate is free and claims it (creates it exclusively),
// so that the choice and the claim are one step; a name it cannot claim for any other reason
// than its being taken ends the search.
[[nodiscard]] std::expected<std::filesystem::path, NamingError> claim_free_path(
    const std::filesystem::path& dir, std::string_view name, NameLimit limit,
    const ClaimName& claim);

}  // namespace kit::core
