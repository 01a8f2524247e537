#include "kit/core/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/core/byte_tail.h"

namespace kit::core {
namespace {

std::vector<std::string> split(const std::vector<std::string>& reads, std::size_t max_line) {
  LineSplitter splitter(max_line);
  std::vector<std::string> lines;
  const auto sink = [&](std::string&& line) { lines.push_back(std::move(line)); };
  for (const auto& piece : reads) splitter.feed(piece, sink);
  splitter.finish(sink);
  return lines;
}

struct SplitCase {
  const char* name;
  std::vector<std::string> reads;  // what each read returned
  std::vector<std::string> lines;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.name;
}

class SplitsLines : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitsLines, AsTheReadsArrive) {
  EXPECT_EQ(split(GetParam().reads, 1024), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    LineMode, SplitsLines,
    testing::Values(SplitCase{"lf", {"a\nb\n"}, {"a\n", "b\n"}},
                    SplitCase{"crlf_stays_whole", {"a\r\nb\r\n"}, {"a\r\n", "b\r\n"}},
                    // With an LF in the data at hand, an earlier CR stays inside the line.
                    SplitCase{"cr_before_lf_in_one_read", {"a\rb\n"}, {"a\rb\n"}},
                    // Without an LF in the data at hand, a CR ends the line.
                    SplitCase{"lone_cr", {"QEL_FOCUS\r"}, {"QEL_FOCUS\r"}},
                    SplitCase{"cr_then_lf_in_next_read", {"a\r", "\nb"}, {"a\r", "\n", "b"}},
                    SplitCase{"cr_after_consumed_lf", {"a\nb\rc"}, {"a\n", "b\r", "c"}},
                    SplitCase{"line_across_reads",
                              {"QEL_RE", "ADY http://x/", "\n"},
                              {"QEL_READY http://x/\n"}},
                    SplitCase{"unterminated_last_piece", {"a\nrest"}, {"a\n", "rest"}},
                    SplitCase{"empty_lines", {"\n\n"}, {"\n", "\n"}}, SplitCase{"nothing", {}, {}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(LineSplitter, DropsOverlongLinesWithoutHoldingThem) {
  constexpr std::size_t limit = 16;
  LineSplitter splitter(limit);
  std::vector<std::string> lines;
  std::size_t most_buffered = 0;
  const auto sink = [&](std::string&& line) { lines.push_back(std::move(line)); };
  splitter.feed("short\n", sink);
  for (int i = 0; i < 1000; ++i) {
    splitter.feed("0123456789", sink);
    most_buffered = std::max(most_buffered, splitter.buffered());
  }
  splitter.feed("tail of the long line\nafter\n", sink);
  EXPECT_LE(most_buffered, limit);
  EXPECT_EQ(lines, (std::vector<std::string>{"short\n", "after\n"}));
}

TEST(LineSplitter, KeepsALineOfExactlyTheLimitAndDropsOneByteMore) {
  EXPECT_EQ(split({"abc\n"}, 4), std::vector<std::string>{"abc\n"});
  EXPECT_EQ(split({"abcd\nok\n"}, 4), std::vector<std::string>{"ok\n"});
  // An overlong unterminated last piece is dropped as well.
  EXPECT_EQ(split({"ok\n", "abcdef"}, 4), std::vector<std::string>{"ok\n"});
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
