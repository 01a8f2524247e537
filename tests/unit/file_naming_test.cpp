// The file-naming rule of downloads: the usable part of a proposed name and numbered copies.
#include "kit/core/file_naming.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using kit::core::first_free_path;
using kit::core::numbered_copy_name;
using kit::core::split_file_name;
using kit::core::usable_file_name;

const std::string fffd = "\xEF\xBF\xBD";

struct CopyCase {
  std::string name;
  std::uint64_t n;
  std::string copy;
};

TEST(NumberedCopyName, CounterGoesBeforeTheLastFullStop) {
  const std::vector<CopyCase> cases = {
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
    EXPECT_EQ(numbered_copy_name(c.name, c.n), c.copy) << c.name << " #" << c.n;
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

TEST(FirstFreePath, AsksInOrderAndStopsAtTheFirstTaken) {
  const std::filesystem::path dir = "/d";
  const std::set<std::string> existing = {"model.glb", "model (2).glb", "model (4).glb"};
  std::vector<std::string> asked;
  const auto chosen = first_free_path(dir, "model.glb", [&](const std::filesystem::path& p) {
    asked.push_back(p.filename().string());
    EXPECT_EQ(p.parent_path(), dir);
    return !existing.contains(p.filename().string());
  });
  EXPECT_EQ(chosen, dir / "model (3).glb");
  EXPECT_EQ(asked, (std::vector<std::string>{"model.glb", "model (2).glb", "model (3).glb"}));
}

}  // namespace
