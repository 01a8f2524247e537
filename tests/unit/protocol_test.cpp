/*
 * Pins two text formats at the border with the backend process: the output bytes that
 * read_output_line turns into window commands, and the log line that stop_line builds from a
 * Termination. Each has its own table and parameterised test. Commands are compared as a whole
 * vector, so their number and order count as well as their content, and an empty vector means that
 * the output is ignored.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/backend/supervise.h"

namespace qel {
namespace {

// Stands both in the input and in the expected command, so the rows also prove that the address
// comes through unaltered.
const std::string url = "http://127.0.0.1:43123/";

struct LineCase {
  const char* name;
  std::string bytes;
  std::vector<OutputCommand> commands;
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class OutputProtocol : public testing::TestWithParam<LineCase> {};

TEST_P(OutputProtocol, ReadsTheLine) {
  EXPECT_EQ(read_output_line(GetParam().bytes), GetParam().commands);
}

// The two tokens are held to different rules. QEL_READY must open the line and be followed by a
// space, then by an absolute address; the focus line is trimmed first and must then equal
// QEL_FOCUS as a whole. So a leading blank spoils a ready line but not a focus line. Both tokens
// are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Lines, OutputProtocol,
    testing::Values(
        LineCase{"ready_lf", "QEL_READY " + url + "\n", {NavigateTo{url}}},
        LineCase{"ready_crlf", "QEL_READY " + url + "\r\n", {NavigateTo{url}}},
        LineCase{"ready_unterminated", "QEL_READY " + url, {NavigateTo{url}}},
        LineCase{"ready_trailing_blanks", "QEL_READY " + url + " \t \n", {NavigateTo{url}}},
        LineCase{"ready_more_blanks_before_url", "QEL_READY  \t" + url + "\n", {NavigateTo{url}}},
        LineCase{"ready_leading_blank", " QEL_READY " + url + "\n", {}},
        LineCase{"ready_without_space", "QEL_READY" + url + "\n", {}},
        LineCase{"ready_lower_case", "qel_ready " + url + "\n", {}},
        LineCase{"ready_not_a_url", "QEL_READY the server is up\n", {}},
        LineCase{"ready_relative", "QEL_READY /index.html\n", {}},
        LineCase{"ready_nothing", "QEL_READY \n", {}},
        LineCase{"ready_blanks_only", "QEL_READY    \r\n", {}},
        // A ready line is not looked at further, even when the rest is the focus token.
        LineCase{"ready_then_focus_word", "QEL_READY QEL_FOCUS\n", {}},
        LineCase{"focus", "QEL_FOCUS\n", {BringToFront{}}},
        LineCase{"focus_blanks", "  QEL_FOCUS \t\n", {BringToFront{}}},
        LineCase{"focus_lone_cr", "QEL_FOCUS\r", {BringToFront{}}},
        LineCase{"focus_crlf", "QEL_FOCUS\r\n", {BringToFront{}}},
        LineCase{"focus_trailing_word", "QEL_FOCUS now\n", {}},
        LineCase{"focus_lower_case", "qel_focus\n", {}},
        LineCase{"other_line", "listening on port 43123\n", {}}, LineCase{"empty", "", {}},
        // Invalid bytes spoil only their own line.
        LineCase{"invalid_utf8_elsewhere", "\xFF\xFE junk\nQEL_FOCUS\n", {BringToFront{}}},
        LineCase{"invalid_utf8_in_token", "QEL_F\xFFOCUS\n", {}},
        LineCase{"two_lines_in_order",
                 "QEL_READY " + url + "\nQEL_FOCUS\n",
                 {NavigateTo{url}, BringToFront{}}},
        // A CR that does not precede an LF stays in the line (and is trimmed as white space).
        LineCase{"inner_cr", "QEL_FOCUS\rQEL_FOCUS\n", {}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

struct StopCase {
  kit::Termination termination;
  const char* line;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.line;
}

class StopLine : public testing::TestWithParam<StopCase> {};

TEST_P(StopLine, NamesCodeAndSignal) {
  EXPECT_EQ(stop_line(GetParam().termination), GetParam().line);
}

// An exit code of 0 must print as 0, since none is kept for an absent value. The rows are named by
// index because the expected lines hold characters that GoogleTest does not accept in a test name.
INSTANTIATE_TEST_SUITE_P(
    Terminations, StopLine,
    testing::Values(
        StopCase{{1, std::nullopt}, "[qel] the backend stopped: code: 1, signal: none\n"},
        StopCase{{0, std::nullopt}, "[qel] the backend stopped: code: 0, signal: none\n"},
        StopCase{{std::nullopt, 9}, "[qel] the backend stopped: code: none, signal: 9\n"},
        StopCase{{std::nullopt, std::nullopt},
                 "[qel] the backend stopped: code: none, signal: none\n"}),
    [](const auto& test_case) { return "case" + std::to_string(test_case.index); });

}  // namespace
}  // namespace qel
