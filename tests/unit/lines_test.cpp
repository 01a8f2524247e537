#include "kit/core/lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "kit/core/byte_tail.h"

namespace kit::core {
namespace {

using Lines = std::vector<std::string>;

Lines lines_of(const LineBatch& batch) {
  Lines lines(batch.begin(), batch.end());
  std::string joined;
  for (const auto& line : lines) joined += line;
  EXPECT_EQ(batch.bytes(), joined);
  EXPECT_EQ(batch.size(), lines.size());
  return lines;
}

// What each read hands over, one batch per read, and last what the end of the stream does.
std::vector<Lines> split(const std::vector<std::string>& reads, std::size_t max_line) {
  LineSplitter splitter(max_line);
  std::vector<Lines> batches;
  for (const auto& piece : reads) {
    LineBatch batch;
    splitter.feed(piece, batch);
    batches.push_back(lines_of(batch));
  }
  LineBatch last;
  splitter.finish(last);
  batches.push_back(lines_of(last));
  return batches;
}

Lines all_lines(const std::vector<Lines>& batches) {
  Lines all;
  for (const auto& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
  return all;
}

constexpr std::size_t short_limit = 16;
const std::string overlong(short_limit + 4, 'x');

struct SplitCase {
  const char* name;
  std::vector<std::string> reads;  // what each read returned
  std::vector<Lines> batches;      // per read, then at the end of the stream
  std::size_t max_line = 1024;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.name;
}

class SplitsLines : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitsLines, AsTheReadsArrive) {
  EXPECT_EQ(split(GetParam().reads, GetParam().max_line), GetParam().batches);
}

INSTANTIATE_TEST_SUITE_P(
    LineMode, SplitsLines,
    testing::Values(SplitCase{"lf", {"a\nb\n"}, {{"a\n", "b\n"}, {}}},
                    SplitCase{"crlf_stays_whole", {"a\r\nb\r\n"}, {{"a\r\n", "b\r\n"}, {}}},
                    // With an LF in the data at hand, an earlier CR stays inside the line.
                    SplitCase{"cr_before_lf_in_one_read", {"a\rb\n"}, {{"a\rb\n"}, {}}},
                    // Without an LF in the data at hand, a CR ends the line.
                    SplitCase{"lone_cr", {"QEL_FOCUS\r"}, {{"QEL_FOCUS\r"}, {}}},
                    SplitCase{"lone_crs_in_one_read", {"A\rB\rC"}, {{"A\r", "B\r"}, {"C"}}},
                    // Two protocol lines ended by CR only stay two lines in one batch.
                    SplitCase{"ready_and_focus_cr_only",
                              {"QEL_READY http://x/\rQEL_FOCUS\r"},
                              {{"QEL_READY http://x/\r", "QEL_FOCUS\r"}, {}}},
                    SplitCase{"cr_then_lf_in_next_read", {"a\r", "\nb"}, {{"a\r"}, {"\n"}, {"b"}}},
                    SplitCase{"cr_after_consumed_lf", {"a\nb\rc"}, {{"a\n", "b\r"}, {"c"}}},
                    SplitCase{"line_across_reads",
                              {"QEL_RE", "ADY http://x/", "\n"},
                              {{}, {}, {"QEL_READY http://x/\n"}, {}}},
                    // The held start of a line completes first, then the read's own lines follow.
                    SplitCase{"held_start_then_more_lines",
                              {"one\ntw", "o\nthree\nfo", "ur\n"},
                              {{"one\n"}, {"two\n", "three\n"}, {"four\n"}, {}}},
                    SplitCase{"unterminated_last_piece", {"a\nrest"}, {{"a\n"}, {"rest"}}},
                    SplitCase{"empty_lines", {"\n\n"}, {{"\n", "\n"}, {}}},
                    SplitCase{"nothing", {}, {{}}},
                    SplitCase{"overlong_between_short_in_one_read",
                              {"ok\n" + overlong + "\nfine\n"},
                              {{"ok\n", "fine\n"}, {}},
                              short_limit},
                    SplitCase{"held_start_then_overlong_then_short",
                              {"ab", "c\n" + overlong + "\nok\n"},
                              {{}, {"abc\n", "ok\n"}, {}},
                              short_limit},
                    SplitCase{"overlong_across_reads_between_short",
                              {"ok\n" + overlong, overlong + "\nfine\n"},
                              {{"ok\n"}, {"fine\n"}, {}},
                              short_limit}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(LineSplitter, DropsOverlongLinesWithoutHoldingThem) {
  LineSplitter splitter(short_limit);
  LineBatch batch;
  std::size_t most_buffered = 0;
  splitter.feed("short\n", batch);
  for (int i = 0; i < 1000; ++i) {
    splitter.feed("0123456789", batch);
    most_buffered = std::max(most_buffered, splitter.buffered());
  }
  splitter.feed("tail of the long line\nafter\n", batch);
  EXPECT_LE(most_buffered, short_limit);
  EXPECT_EQ(lines_of(batch), (Lines{"short\n", "after\n"}));
}

TEST(LineSplitter, KeepsALineOfExactlyTheLimitAndDropsOneByteMore) {
  EXPECT_EQ(all_lines(split({"abc\n"}, 4)), Lines{"abc\n"});
  EXPECT_EQ(all_lines(split({"abcd\nok\n"}, 4)), Lines{"ok\n"});
  // An overlong unterminated last piece is dropped as well.
  EXPECT_EQ(all_lines(split({"ok\n", "abcdef"}, 4)), Lines{"ok\n"});
  // Reaching the limit only with the held start of the line counts the same.
  EXPECT_EQ(all_lines(split({"ab", "c\n", "ab", "cd\n"}, 4)), Lines{"abc\n"});
}

TEST(LineBatch, GivesEachLineByIndexAndInOrder) {
  LineBatch batch;
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.begin(), batch.end());
  for (const std::string_view line : {"first\n", "\n", "third\r"}) batch.add(line);
  EXPECT_FALSE(batch.empty());
  ASSERT_EQ(batch.size(), 3U);
  EXPECT_EQ(batch[0], "first\n");
  EXPECT_EQ(batch[1], "\n");
  EXPECT_EQ(batch[2], "third\r");
  EXPECT_EQ(batch.bytes(), "first\n\nthird\r");
  EXPECT_EQ(std::distance(batch.begin(), batch.end()), 3);
}

TEST(ByteTail, KeepsExactlyTheLastBytes) {
  ByteTail tail(8);
  tail.append("abc");
  EXPECT_EQ(tail.bytes(), "abc");
  tail.append("defgh");
  EXPECT_EQ(tail.bytes(), "abcdefgh");
  tail.append("ij");
  EXPECT_EQ(tail.bytes(), "cdefghij");
  tail.append("0123456789");
  EXPECT_EQ(tail.bytes(), "23456789");
  tail.append("");
  EXPECT_EQ(tail.bytes(), "23456789");
}

}  // namespace
}  // namespace kit::core
