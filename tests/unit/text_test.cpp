#include "kit/core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kit::core {
namespace {

const std::string fffd(replacement_character);

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string text;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodesLossily : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodesLossily, WholeAndSplitAtEveryByte) {
  const auto& c = GetParam();
  EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
  // However the bytes are cut into two reads, the text is the same.
  for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
    Utf8Decoder decoder;
    std::string out;
    decoder.decode(std::string_view(c.bytes).substr(0, cut), out);
    decoder.decode(std::string_view(c.bytes).substr(cut), out);
    decoder.finish(out);
    EXPECT_EQ(out, c.text) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Utf8, DecodesLossily,
    testing::Values(
        DecodeCase{"ascii", "QEL_READY x\n", "QEL_READY x\n"},
        DecodeCase{"two_three_four_byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        DecodeCase{"lone_continuation", "a\x80z", "a" + fffd + "z"},
        DecodeCase{"invalid_bytes", "\xC0\xC1\xF5\xFF", fffd + fffd + fffd + fffd},
        // A maximal subpart of a cut sequence is one U+FFFD, and the next byte starts afresh.
        DecodeCase{"truncated_three_byte", "\xE2\x82z", fffd + "z"},
        DecodeCase{"truncated_at_end", "ok\xF0\x9F\x98", "ok" + fffd},
        DecodeCase{"overlong", "\xE0\x80\xAF", fffd + fffd + fffd},
        DecodeCase{"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        DecodeCase{"above_max", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        DecodeCase{"tokens_survive", "\xFFQEL_FOCUS\xFE", fffd + "QEL_FOCUS" + fffd},
        // ASCII runs are scanned eight bytes at a time: other bytes inside and across words.
        DecodeCase{"long_ascii_runs",
                   std::string(13, 'a') + "\xC3\xA9" + std::string(17, 'b') + "\xFF" + "c",
                   std::string(13, 'a') + "\xC3\xA9" + std::string(17, 'b') + fffd + "c"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(Utf8Decoder, KeepsAnUnfinishedSequenceForTheNextPiece) {
  Utf8Decoder decoder;
  std::string out;
  decoder.decode("caf\xC3", out);
  EXPECT_EQ(out, "caf");
  EXPECT_TRUE(decoder.pending());
  decoder.decode("\xA9!", out);
  EXPECT_EQ(out, "caf\xC3\xA9!");
  EXPECT_FALSE(decoder.pending());
}

struct TrimCase {
  std::string text;
  std::string trimmed;
};

void PrintTo(const TrimCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.text);
}

class TrimsWhiteSpace : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimsWhiteSpace, FromBothEnds) {
  EXPECT_EQ(trim_white_space(GetParam().text), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Unicode, TrimsWhiteSpace,
    testing::Values(TrimCase{"", ""}, TrimCase{" \t\r\n\v\f", ""}, TrimCase{"a b", "a b"},
                    TrimCase{"  QEL_FOCUS\r", "QEL_FOCUS"},
                    // NEL, NBSP, ideographic space, line separator are White_Space.
                    TrimCase{"\xC2\x85\xC2\xA0x\xE3\x80\x80\xE2\x80\xA8", "x"},
                    // ZERO WIDTH SPACE and BOM are not White_Space.
                    TrimCase{"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
                    TrimCase{"\xC3\xA9 ", "\xC3\xA9"}));

}  // namespace
}  // namespace kit::core
