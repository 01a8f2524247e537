/*
 * Checks how a start's directory and arguments become bytes for another process and are read back.
 * Text is repaired to valid UTF-8, joined into one payload with NUL between the parts, and can be
 * put in a frame whose header gives an identifier and a length. Decoding picks the separator from
 * the identifier, and an activation token may follow in a frame of its own. Most groups are tables
 * run through one parameterized test, so a new case is normally one more row. Expected bytes are
 * spelled out, so a change to the encoding fails here even if encoder and decoder still agree.
 */
#include "kit/core/handoff.h"

#include "kit/core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kit::core {
namespace {

using namespace std::string_literals;

const std::string fffd = "\xEF\xBF\xBD";

// Names each instance of a table after its case.
struct case_name {
  // A template because each table has its own case type; it needs only a `name` member. GoogleTest
  // accepts letters, digits and underscores here, and names must be unique within a table.
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& param_info) const {
    return param_info.param.name;
  }
};

// --- UTF-8 repair ------------------------------------------------------------------------------

struct Utf8Case {
  const char* name;
  // Held as std::string, so a row can contain a NUL if its literal has the `s` suffix; a plain
  // literal would end at the first NUL.
  std::string in;
  std::string out;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// type. Failures then show the case's name instead of a dump of its members.
void PrintTo(const Utf8Case& c, std::ostream* os) {
  *os << c.name;
}

class ValidUtf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(ValidUtf8, ReplacesEachIllFormedSubsequence) {
  EXPECT_EQ(decode_utf8_lossy(GetParam().in), GetParam().out);
}

// A sequence that starts well but stops early becomes one U+FFFD, whatever its length: E2 9C at
// the end gives one. Bytes that can't start or continue a sequence are replaced one by one: after
// ED, A0 would make a surrogate, so ED A0 80 gives three. The byte that breaks a sequence is kept
// when it is valid itself, as with the "x" after F0 9F 98.
INSTANTIATE_TEST_SUITE_P(
    Texts, ValidUtf8,
    testing::Values(Utf8Case{"ascii", "C:/work dir", "C:/work dir"},
                    Utf8Case{"nul_kept", "a\0b"s, "a\0b"s},
                    Utf8Case{"two_to_four_bytes", "\xC3\xBC \xE2\x9C\x93 \xF0\x9F\x98\x80",
                             "\xC3\xBC \xE2\x9C\x93 \xF0\x9F\x98\x80"},
                    Utf8Case{"lone_continuation", "a\x80z", "a" + fffd + "z"},
                    Utf8Case{"invalid_lead_bytes", "\xC0\xC1\xF5\xFF", fffd + fffd + fffd + fffd},
                    Utf8Case{"overlong_three_bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
                    Utf8Case{"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
                    Utf8Case{"past_u10ffff", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
                    Utf8Case{"truncated_at_end", "ok\xE2\x9C", "ok" + fffd},
                    Utf8Case{"truncated_before_ascii", "\xF0\x9F\x98x", fffd + "x"},
                    Utf8Case{"truncated_before_nul", "\xE2\x9C\0b"s, fffd + "\0b"s},
                    Utf8Case{"truncated_then_valid", "\xE2\xC3\xBC", fffd + "\xC3\xBC"}),
    case_name{});

// --- Payloads ----------------------------------------------------------------------------------

struct RoundTripCase {
  const char* name;
  std::string cwd;
  std::vector<std::string> args;
  // The exact bytes on the wire, compared before decoding, so that matching mistakes in both
  // directions can't cancel out.
  std::string payload;
};
void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.name;
}

class HandoffRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(HandoffRoundTrip, EncodesAndDecodesBack) {
  const auto& c = GetParam();
  const std::string payload = encode_handoff(c.cwd, c.args);
  EXPECT_EQ(payload, c.payload);
  const auto decoded = decode_handoff(handoff_data_id, payload);
  // Stops the test here on failure, since the next line dereferences the optional.
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (Handoff{c.cwd, c.args}));
}

// The directory comes first, and a NUL goes before each argument rather than after it. So "/w"
// alone means no arguments, while a NUL at the end stands for a last, empty argument. An unknown
// directory leaves the payload starting with NUL. The literal after 9F is split because the
// following "e" would otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Payloads, HandoffRoundTrip,
    testing::Values(
        RoundTripCase{"bare_start", "/home/u", {"/opt/qel/qel-ai"}, "/home/u\0/opt/qel/qel-ai"s},
        RoundTripCase{"several_args",
                      "/tmp",
                      {"qel-ai", "--open", "file.txt"},
                      "/tmp\0qel-ai\0--open\0file.txt"s},
        RoundTripCase{"empty_args", "/w", {"qel-ai", "", "x", ""}, "/w\0qel-ai\0\0x\0"s},
        RoundTripCase{"unknown_cwd", "", {"qel-ai"}, "\0qel-ai"s},
        RoundTripCase{"no_args", "/w", {}, "/w"},
        RoundTripCase{"non_ascii",
                      "/home/j\xC3\xBCrgen/\xE6\x96\x87\xE6\xA1\xA3",
                      {"qel-ai",
                       "gr\xC3\xBC\xC3\x9F"
                       "e \xE2\x9C\x93",
                       "\xF0\x9F\x98\x80"},
                      "/home/j\xC3\xBCrgen/\xE6\x96\x87\xE6\xA1\xA3\0qel-ai\0gr\xC3\xBC\xC3\x9F"
                      "e \xE2\x9C\x93\0\xF0\x9F\x98\x80"s},
        RoundTripCase{"bar_inside_1543", "/a|b", {"x|y", "|"}, "/a|b\0x|y\0|"s}),
    case_name{});

// Not a round trip: what comes back is the repaired text, not the input. The directory ends in a
// lone lead byte, and its repair must leave the NUL after it in place, or the first argument would
// run into the directory.
TEST(HandoffEncode, RepairsInvalidUtf8InDirectoryAndArguments) {
  const std::vector<std::string> args{"qel-ai", "bad\xFFname"};
  const std::string payload = encode_handoff("/dir\xC3", args);
  EXPECT_EQ(payload, "/dir" + fffd + "\0qel-ai\0bad"s + fffd + "name");
  const auto decoded = decode_handoff(handoff_data_id, payload);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->cwd, "/dir" + fffd);
  EXPECT_EQ(decoded->args.at(1), "bad" + fffd + "name");
}

TEST(HandoffEncode, LeavesOffArgumentsPastTheSizeLimit) {
  // With a limit of 19 the "b" is left off too, although 9 + 1 + 1 = 11 bytes would fit: encoding
  // stops at the first argument that is too big, so the receiver gets an unbroken front part of
  // the list. At 20 the long argument just fits, and "b" needs 22.
  const std::vector<std::string> args{"qel-ai", std::string(10, 'a'), "b"};
  // "/w" + NUL + "qel-ai" = 9 bytes; the 10-byte argument would make 20.
  EXPECT_EQ(encode_handoff("/w", args, 19), "/w\0qel-ai"s);
  EXPECT_EQ(encode_handoff("/w", args, 20), "/w\0qel-ai\0aaaaaaaaaa"s);
  EXPECT_EQ(encode_handoff("/w", args, 22), "/w\0qel-ai\0aaaaaaaaaa\0b"s);
}

struct DecodeCase {
  const char* name;
  std::uint32_t data_id;
  std::string payload;
  // nullopt stands for an identifier that isn't understood; an empty payload under a known one
  // still decodes, to an empty directory and no arguments.
  std::optional<Handoff> expected;
};
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class HandoffDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(HandoffDecode, SplitsByDataIdentifier) {
  const auto& c = GetParam();
  EXPECT_EQ(decode_handoff(c.data_id, c.payload), c.expected);
}

// Under 1543 only NUL separates, so bars stay in the text. Under 1542 the payload is cut at its
// first NUL and then split at bars: "/w|a", NUL, "|ignored" yields only "/w" and "a", and a
// leading NUL leaves nothing. The identifiers are written as numbers so that the wire values
// themselves are pinned.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, HandoffDecode,
    testing::Values(
        DecodeCase{"nul_split", 1543, "/w\0a\0b"s, Handoff{"/w", {"a", "b"}}},
        DecodeCase{"nul_split_keeps_trailing_empty", 1543, "/w\0a\0"s, Handoff{"/w", {"a", ""}}},
        DecodeCase{"nul_split_keeps_bars", 1543, "/w|x\0a|b"s, Handoff{"/w|x", {"a|b"}}},
        DecodeCase{"empty_payload", 1543, "", Handoff{"", {}}},
        DecodeCase{"invalid_utf8_repaired", 1543, "\xFF\0\xE2\x9C"s, Handoff{fffd, {fffd}}},
        DecodeCase{"bar_split", 1542, "/w|a|b", Handoff{"/w", {"a", "b"}}},
        DecodeCase{"bar_split_cut_at_first_nul", 1542, "/w|a\0|ignored\0x"s, Handoff{"/w", {"a"}}},
        DecodeCase{"bar_split_leading_nul", 1542, "\0/w|a"s, Handoff{"", {}}},
        DecodeCase{"bar_split_invalid_utf8", 1542, "/w|\xC3|b", Handoff{"/w", {fffd, "b"}}},
        DecodeCase{"other_identifier", 1544, "/w\0a"s, std::nullopt},
        DecodeCase{"zero_identifier", 0, "/w\0a"s, std::nullopt}),
    case_name{});

// --- Frames ------------------------------------------------------------------------------------

TEST(HandoffFrame, HeaderIsLittleEndianIdentifierThenLength) {
  // The header is eight bytes, two 32-bit numbers with the low byte first: 07 06 00 00 is 0x0607 =
  // 1543, and 03 00 00 00 is the length of "abc". The length leaves out the header itself.
  const std::string frame = encode_frame(handoff_data_id, "abc");
  EXPECT_EQ(frame, "\x07\x06\0\0\x03\0\0\0abc"s);
  const auto header = parse_frame_header(frame);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(*header, (FrameHeader{handoff_data_id, 3}));
}

struct HeaderCase {
  const char* name;
  std::string bytes;
  std::expected<FrameHeader, FrameError> expected;
};
void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.name;
}

class HandoffFrameHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(HandoffFrameHeader, ChecksShapeAndSize) {
  EXPECT_EQ(parse_frame_header(GetParam().bytes), GetParam().expected);
}

// Only the header is passed in, so the length is judged before any payload has arrived. Length
// bytes 00 00 10 00 are 0x100000 = 1048576, the largest accepted; 01 00 10 00 is one more and is
// refused. Seven bytes are one short of a header.
INSTANTIATE_TEST_SUITE_P(
    Headers, HandoffFrameHeader,
    testing::Values(HeaderCase{"empty", "", std::unexpected(FrameError::short_header)},
                    HeaderCase{"seven_bytes", "\x07\x06\0\0\0\0\0"s,
                               std::unexpected(FrameError::short_header)},
                    HeaderCase{"at_limit", "\x06\x06\0\0\0\0\x10\0"s, FrameHeader{1542, 1u << 20}},
                    HeaderCase{"past_limit", "\x07\x06\0\0\x01\0\x10\0"s,
                               std::unexpected(FrameError::too_large)},
                    HeaderCase{"largest_length", "\x07\x06\0\0\xFF\xFF\xFF\xFF"s,
                               std::unexpected(FrameError::too_large)}),
    case_name{});

// --- The activation token that may follow a hand-off --------------------------------------------

const std::string launcher_token = "gnome-shell/QEL AI/4242-0-host_TIME123456";

// The expected flag is true beside an accepted token and false where the frame has only partly
// arrived.
struct TrailerCase {
  const char* name;
  std::string rest;  // the bytes after the hand-off's frame
  Trailer expected;
};
void PrintTo(const TrailerCase& c, std::ostream* os) {
  *os << c.name;
}

class HandoffTrailer : public testing::TestWithParam<TrailerCase> {};

TEST_P(HandoffTrailer, TakesOnlyAWholeValidTokenFrame) {
  EXPECT_EQ(read_trailer(GetParam().rest), GetParam().expected);
}

// Eight header bytes and 17 of token make 25, so the rows below that cut it to 5 and to 24 bytes
// stop inside the header and one byte before the token's end.
const std::string token_frame = encode_activation_frame("qel-test-1_TIME42");
const std::string longest_token(activation_token_max, 'x');

// A token frame that is whole but unacceptable gives the same default Trailer as no frame at all,
// so a bad token doesn't turn into an error. The length limit is inclusive: `longest_token` passes
// and one more character fails. `launcher_token` is refused for the space in it.
INSTANTIATE_TEST_SUITE_P(
    Trailers, HandoffTrailer,
    testing::Values(
        TrailerCase{"nothing_older_sender_or_no_token", "", Trailer{}},
        TrailerCase{"token", token_frame, Trailer{true, "qel-test-1_TIME42"}},
        TrailerCase{"longest_token", encode_frame(activation_token_data_id, longest_token),
                    Trailer{true, longest_token}},
        TrailerCase{"part_of_the_header", token_frame.substr(0, 5), Trailer{false, {}}},
        TrailerCase{"part_of_the_token", token_frame.substr(0, token_frame.size() - 1),
                    Trailer{false, {}}},
        TrailerCase{"bytes_after_the_token_ignored", token_frame + "more",
                    Trailer{true, "qel-test-1_TIME42"}},
        TrailerCase{"another_frame", encode_frame(handoff_data_id, "/w"), Trailer{}},
        TrailerCase{"too_long", encode_frame(activation_token_data_id, longest_token + "x"),
                    Trailer{}},
        TrailerCase{"oversized_header", "\x08\x06\0\0\xFF\xFF\xFF\xFF"s, Trailer{}},
        TrailerCase{"empty_token", encode_frame(activation_token_data_id, ""), Trailer{}},
        TrailerCase{"space", encode_frame(activation_token_data_id, launcher_token), Trailer{}},
        TrailerCase{"control_character", encode_frame(activation_token_data_id, "a\nb"), Trailer{}},
        TrailerCase{"not_ascii", encode_frame(activation_token_data_id, "t\xC3\xBC"), Trailer{}}),
    case_name{});

// The sender applies the token rules as well: an unacceptable token yields an empty string, not a
// frame with an empty payload, so appending the result adds nothing.
TEST(ActivationFrame, CarriesOnlyValidTokens) {
  EXPECT_EQ(encode_activation_frame("abc"), encode_frame(activation_token_data_id, "abc"));
  // The explicit length 3 keeps the NUL inside the string, which would otherwise end at "a". 0x7F
  // is ASCII, but a control character.
  for (const std::string& token : {std::string(), launcher_token, longest_token + "x",
                                   std::string("a\0b", 3), std::string("\x7F")}) {
    EXPECT_EQ(encode_activation_frame(token), "") << testing::PrintToString(token);
  }
}

}  // namespace
}  // namespace kit::core
