// The file-naming rule of downloads: the usable part of a proposed name and numbered copies.
#include "kit/core/file_naming.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using kit::core::Claim;
using kit::core::claim_free_path;
using kit::core::name_length;
using kit::core::NameLimit;
using kit::core::NamingError;
using kit::core::nth_file_name;
using kit::core::split_file_name;
using kit::core::usable_file_name;

const std::string fffd = "\xEF\xBF\xBD";
constexpr NameLimit posix_limit{255, NameLimit::Unit::utf8_bytes};
constexpr NameLimit windows_limit{255, NameLimit::Unit::utf16_units};

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct CopyCase {
  std::string name;
  std::uint64_t n;
  std::string copy;
};

TEST(NumberedCopyName, CounterGoesBeforeTheLastFullStop) {
  const std::vector<CopyCase> cases = {
      {"model.glb", 1, "model.glb"},
      {"model.glb", 2, "model (2).glb"},
      {"model.glb", 3, "model (3).glb"},
      {"model.glb", 10, "model (10).glb"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"notes", 2, "notes (2)"},
      {".bashrc", 2, ".bashrc (2)"},  // a leading full stop stays in the stem
      {"draft.", 2, "draft (2)."},    // the extension is a lone full stop
      {"a..b", 2, "a. (2).b"},
      {"qel-rig.glb", 2, "qel-rig (2).glb"},
      {"caf\xC3\xA9.glb", 2, "caf\xC3\xA9 (2).glb"},
      {"..hidden", 2, ". (2).hidden"},
      {"x.18446744073709551615", 18446744073709551615ULL,
       "x (18446744073709551615).18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nth_file_name(c.name, c.n, posix_limit), c.copy) << c.name << " #" << c.n;
  }
}

TEST(NameLength, CountsTheFileSystemsUnits) {
  struct Case {
    std::string text;
    std::size_t bytes;
    std::size_t utf16_units;
  };
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"model.glb", 9, 9},
      {"caf\xC3\xA9", 5, 4},               // U+00E9: two bytes, one unit
      {"\xE6\x97\xA5\xE6\x9C\xAC", 6, 2},  // two CJK characters: three bytes, one unit each
      {"\xF0\x9F\x98\x80.png", 8, 6},      // U+1F600 needs a surrogate pair
      {"e\xCC\x81", 3, 2},                 // e and a combining acute accent
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_length(c.text, NameLimit::Unit::utf8_bytes), c.bytes) << c.text;
    EXPECT_EQ(name_length(c.text, NameLimit::Unit::utf16_units), c.utf16_units) << c.text;
  }
}

struct FitCase {
  const char* what;
  std::string name;
  std::uint64_t n;
  NameLimit limit;
  std::optional<std::string> fitted;
};

// Every name that comes back fits its limit, keeps its extension and counter whole, and is cut
// between characters only.
TEST(NthFileName, ShortensTheStemToFitTheLimit) {
  const std::string e_acute = "\xC3\xA9";       // U+00E9, two bytes
  const std::string sun = "\xE6\x97\xA5";       // U+65E5, three bytes
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, four bytes, two UTF-16 units
  const std::string decomposed = "e\xCC\x81";   // e + U+0301: one character, three bytes
  const std::string acute = "\xCC\x81";         // U+0301 alone
  const std::vector<FitCase> cases = {
      {"fits as it is", repeat("a", 251) + ".glb", 1, posix_limit, repeat("a", 251) + ".glb"},
      {"long ASCII", repeat("a", 300), 1, posix_limit, repeat("a", 255)},
      {"long ASCII with extension", repeat("a", 300) + ".glb", 1, posix_limit,
       repeat("a", 251) + ".glb"},
      {"numbering needed", repeat("a", 300) + ".glb", 2, posix_limit,
       repeat("a", 247) + " (2).glb"},
      {"a longer counter", repeat("a", 300) + ".glb", 10, posix_limit,
       repeat("a", 246) + " (10).glb"},
      {"numbering that makes a fitting name too long", repeat("a", 251) + ".glb", 2, posix_limit,
       repeat("a", 247) + " (2).glb"},
      {"two-byte characters", repeat(e_acute, 150) + ".glb", 1, posix_limit,
       repeat(e_acute, 125) + ".glb"},
      {"three-byte characters, numbered", repeat(sun, 100) + ".txt", 2, posix_limit,
       repeat(sun, 82) + " (2).txt"},
      {"an accent stays with its letter", repeat(decomposed, 100), 1,
       NameLimit{254, NameLimit::Unit::utf8_bytes}, repeat(decomposed, 84)},
      {"one character longer than the room: cut between code points", "a" + repeat(acute, 200), 1,
       posix_limit, "a" + repeat(acute, 127)},
      {"UTF-16: two-byte characters count once", repeat(e_acute, 300) + ".glb", 1, windows_limit,
       repeat(e_acute, 251) + ".glb"},
      {"UTF-16: a surrogate pair is never split", repeat(grin, 200), 2, windows_limit,
       repeat(grin, 125) + " (2)"},
      {"an extension that leaves no room is cut like the stem", "a." + repeat("b", 300), 2,
       posix_limit, "a." + repeat("b", 249) + " (2)"},
      {"room for the counter and one character only", "model.glb", 2,
       NameLimit{5, NameLimit::Unit::utf8_bytes}, "m (2)"},
      {"no room beside the counter", "model.glb", 2, NameLimit{4, NameLimit::Unit::utf8_bytes},
       std::nullopt},
      {"not one character fits", sun + sun, 1, NameLimit{2, NameLimit::Unit::utf8_bytes},
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto fitted = nth_file_name(c.name, c.n, c.limit);
    EXPECT_EQ(fitted, c.fitted) << c.what;
    if (fitted) {
      EXPECT_LE(name_length(*fitted, c.limit.unit), c.limit.max) << c.what;
    }
  }
}

// Names Windows would refuse, change or take for a device become names of a file of their own.
TEST(WindowsFileName, KeepsNoDeviceNoRefusedCharacterAndNoDroppedEnd) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"report.txt", "report.txt"},
      {"NUL", "_NUL"},
      {"NUL.txt", "_NUL.txt"},
      {"nul.", "_nul"},
      {"nul.txt ", "_nul.txt"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"Con", "_Con"},
      {"con.txt", "_con.txt"},
      {"CON .txt", "_CON .txt"},
      {"prn.PDF", "_prn.PDF"},
      {"LPT1", "_LPT1"},
      {"com9.log", "_com9.log"},
      {"COM0", "_COM0"},
      {"COM\xC2\xB9.txt", "_COM\xC2\xB9.txt"},
      {"CONIN$", "_CONIN$"},
      {"conout$.txt", "_conout$.txt"},
      {"COM10.txt", "COM10.txt"},  // not a device
      {"LPT.txt", "LPT.txt"},
      {"console.txt", "console.txt"},
      {"nullable.txt", "nullable.txt"},
      {"x.nul", "x.nul"},  // a device name as the extension names no device
      {"a<b>c:d\"e/f\\g|h?i*j.txt", "a_b_c_d_e_f_g_h_i_j.txt"},
      {"tab\there\nnewline\x01.txt", "tab_here_newline_.txt"},
      {"Z:escape.txt", "Z_escape.txt"},
      {"report.txt.", "report.txt"},
      {"report.txt . . ", "report.txt"},
      {"...", ""},
      {"   ", ""},
      {" leading.txt", " leading.txt"},
      {"caf\xC3\xA9.glb", "caf\xC3\xA9.glb"},
  };
  for (const auto& [name, windows] : cases) {
    EXPECT_EQ(kit::core::windows_file_name(name), windows) << name;
  }
}

TEST(WindowsFileName, UsableNamesFollowTheFoldersRules) {
  const auto windows = NameLimit::Rules::windows;
  EXPECT_EQ(usable_file_name(std::filesystem::path("x") / "NUL.txt", "fallback.glb", windows),
            "_NUL.txt");
  EXPECT_EQ(usable_file_name(std::filesystem::path("x") / "...", "fallback.glb", windows),
            "fallback.glb");
  EXPECT_EQ(usable_file_name(std::filesystem::path("x") / "a?b", "fallback.glb"), "a?b");
  // A cut that leaves a dot or a blank at the end of the stem, or a device, is mended too.
  const NameLimit tight{7, NameLimit::Unit::utf8_bytes, windows};
  EXPECT_EQ(nth_file_name("abcdef ghi", 1, tight), "abcdef");
  EXPECT_EQ(nth_file_name("abc.. ghi.txt", 1, tight), "abc.txt");
  EXPECT_EQ(nth_file_name("CONSOLE.txt", 1, tight), "CO.txt");
  EXPECT_EQ(nth_file_name("nul.txt", 2, NameLimit{255, NameLimit::Unit::utf8_bytes, windows}),
            "nul (2).txt");
}

// The name a copy was numbered from, for a numbered copy only.
TEST(UnnumberedName, IsTheNameBeforeItsCounter) {
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {"MyDownload (1).txt", "MyDownload.txt"},
      {"name (12).tar.gz", "name.tar.gz"},
      {"notes (3)", "notes"},
      {"archive.tar (2).gz", "archive.tar.gz"},
      {"a (1) (2).txt", "a (1).txt"},
      {"name (0).txt", std::nullopt},
      {"name (01).txt", std::nullopt},
      {"name(1).txt", std::nullopt},
      {"name ().txt", std::nullopt},
      {"name (x).txt", std::nullopt},
      {" (1).txt", std::nullopt},
      {"name.txt", std::nullopt},
  };
  for (const auto& [name, original] : cases) {
    EXPECT_EQ(kit::core::unnumbered_name(name), original) << name;
  }
}

TEST(SplitFileName, LastFullStopUnlessFirst) {
  const std::vector<std::array<std::string, 3>> cases = {
      {"model.glb", "model", ".glb"},
      {"archive.tar.gz", "archive.tar", ".gz"},
      {"notes", "notes", ""},
      {".bashrc", ".bashrc", ""},
      {"draft.", "draft", "."},
      {".", ".", ""},
      {"", "", ""},
  };
  for (const auto& [name, stem, extension] : cases) {
    const auto parts = split_file_name(name);
    EXPECT_EQ(parts.stem, stem) << name;
    EXPECT_EQ(parts.extension, extension) << name;
  }
}

// A path from UTF-8 text on every system (a plain string is read in the ANSI code page on
// Windows).
std::filesystem::path utf8_path(std::string_view text) {
  return {std::u8string(text.begin(), text.end())};
}

TEST(UsableFileName, LastComponentOrTheFallback) {
  const std::string fallback = "qel-rig.glb";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/Downloads/model.glb", "model.glb"},
      {"model.glb", "model.glb"},
      {"/etc/passwd", "passwd"},  // only the name counts, never its folder
      {"", fallback},
      {"/", fallback},
      {"/home/u/Downloads/", fallback},  // a folder with an empty suggestion
      {".", fallback},
      {"..", fallback},
      {"/home/u/Downloads/..", fallback},
      {"/home/u/Downloads/.", fallback},
      {"...", "..."},
      {".bashrc", ".bashrc"},
      {"/tmp/\xE6\x97\xA5\xE6\x9C\xAC.glb", "\xE6\x97\xA5\xE6\x9C\xAC.glb"},
      {"/tmp/\xF0\x9F\x98\x80.glb", "\xF0\x9F\x98\x80.glb"},  // beyond U+FFFF
  };
  for (const auto& [proposed, name] : cases) {
    EXPECT_EQ(usable_file_name(utf8_path(proposed), fallback), name) << proposed;
  }
}

// Names that are not text: bytes that are not UTF-8 on POSIX systems, unpaired surrogates in
// Windows's UTF-16 names. Each such piece becomes U+FFFD. (A template, so that only the cases
// of this system's kind of name are compiled.)
template <class Native>
std::vector<std::pair<Native, std::string>> names_not_text() {
  if constexpr (std::is_same_v<typename Native::value_type, char>) {
    return {
        {"/tmp/caf\xE9.glb", "caf" + fffd + ".glb"},  // a Latin-1 byte
        {"/tmp/\xFF\xFE", fffd + fffd},
    };
  } else {
    const auto native = [](std::u16string_view units) {
      return Native(units.begin(), units.end());
    };
    return {
        {native(u"C:\\tmp\\caf\xD800.glb"), "caf" + fffd + ".glb"},  // a lone high surrogate
        {native(u"C:\\tmp\\\xDC00\xD800"), fffd + fffd},             // the pair's wrong way round
    };
  }
}

TEST(UsableFileName, WhatIsNotTextBecomesReplacementCharacters) {
  const std::string fallback = "qel-rig.glb";
  for (const auto& [proposed, name] : names_not_text<std::filesystem::path::string_type>()) {
    EXPECT_EQ(usable_file_name(std::filesystem::path(proposed), fallback), name);
  }
}

class ClaimFreePath : public testing::Test {
 protected:
  // Claims like a folder holding `taken_`, refusing `refused_` for another reason.
  std::expected<std::filesystem::path, NamingError> claim(std::string_view name,
                                                          NameLimit limit = posix_limit) {
    return claim_free_path(dir_, name, limit, [&](const std::filesystem::path& p) {
      asked_.push_back(p.filename().string());
      EXPECT_EQ(p.parent_path(), dir_);
      if (refused_.contains(p.filename().string())) return Claim::failed;
      return taken_.contains(p.filename().string()) ? Claim::taken : Claim::claimed;
    });
  }

  const std::filesystem::path dir_ = "/d";
  std::set<std::string> taken_;
  std::set<std::string> refused_;
  std::vector<std::string> asked_;
};

TEST_F(ClaimFreePath, AsksInOrderAndStopsAtTheFirstClaimed) {
  taken_ = {"model.glb", "model (2).glb", "model (4).glb"};
  EXPECT_EQ(claim("model.glb"), dir_ / "model (3).glb");
  EXPECT_EQ(asked_, (std::vector<std::string>{"model.glb", "model (2).glb", "model (3).glb"}));
}

TEST_F(ClaimFreePath, ALongNameIsShortenedBeforeItIsNumbered) {
  taken_ = {repeat("a", 251) + ".glb"};
  EXPECT_EQ(claim(repeat("a", 300) + ".glb"), dir_ / (repeat("a", 247) + " (2).glb"));
}

TEST_F(ClaimFreePath, ANameRefusedForAnotherReasonEndsTheSearch) {
  // As a folder that says "name too long" or "no permission": the name is not free.
  taken_ = {"model.glb"};
  refused_ = {"model (2).glb"};
  EXPECT_EQ(claim("model.glb"), std::unexpected(NamingError::claim_failed));
  EXPECT_EQ(asked_, (std::vector<std::string>{"model.glb", "model (2).glb"}));
}

TEST_F(ClaimFreePath, EndsWhenTheCounterLeavesNoRoom) {
  // "ab", "ab (2)" ... "a (10)" ... "a (99)" fit six bytes; " (100)" alone fills them.
  const NameLimit six{6, NameLimit::Unit::utf8_bytes};
  for (int n = 1; n < 100; ++n) taken_.insert(*nth_file_name("ab", n, six));
  EXPECT_EQ(claim("ab", six), std::unexpected(NamingError::no_room));
  EXPECT_EQ(asked_.size(), 99U);
  EXPECT_EQ(asked_.back(), "a (99)");
}

}  // namespace
