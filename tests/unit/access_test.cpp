// The access table's answers to page command calls.
#include <gtest/gtest.h>

#include <string>

#include "kit/core/access.h"

namespace kit::core {
namespace {

// One row of the table test: a call's command, window and origin with the exact text expected
// back. `name` becomes part of the test's name, so it must be unique and hold only characters
// GoogleTest allows.
struct AnswerCase {
  const char* name;
  const char* command;
  const char* window;
  const char* origin;
  const char* answer;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name when a case fails.
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(CommandAnswer, FollowsTheTable) {
  // Each grant lists a command, a window and an origin, where "*" stands for any. The spawn
  // command is both granted to everyone and denied, to show which side wins.
  const AccessTable table{.allowed = {{"plugin:opener|open_url", "main", "http://127.0.0.1"},
                                      {"plugin:shell|spawn", "*", "*"},
                                      {"plugin:fs|read", "main", "*"}},
                          .denied = {"plugin:shell|spawn"}};
  const auto& c = GetParam();
  EXPECT_EQ(command_answer(table, c.command, c.window, c.origin), c.answer);
}

// A granted call gets "not found" and a refused one "not allowed by ACL", so the text tells how
// the table decided. The origin with port 8080 is refused although scheme and host equal the
// grant's.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandAnswer,
    testing::Values(AnswerCase{"granted", "plugin:opener|open_url", "main", "http://127.0.0.1",
                               "Command plugin:opener|open_url not found"},
                    AnswerCase{"other_window", "plugin:opener|open_url", "other",
                               "http://127.0.0.1",
                               "Command plugin:opener|open_url not allowed by ACL"},
                    AnswerCase{"other_origin", "plugin:opener|open_url", "main",
                               "http://127.0.0.1:8080",
                               "Command plugin:opener|open_url not allowed by ACL"},
                    AnswerCase{"any_origin", "plugin:fs|read", "main", "qel://localhost",
                               "Command plugin:fs|read not found"},
                    AnswerCase{"denied_wins_over_a_grant", "plugin:shell|spawn", "main",
                               "qel://localhost", "Command plugin:shell|spawn not allowed by ACL"},
                    AnswerCase{"unknown", "plugin:x|y", "main", "qel://localhost",
                               "Command plugin:x|y not allowed by ACL"}),
    [](const testing::TestParamInfo<AnswerCase>& param) { return std::string(param.param.name); });

TEST(WellFormedCommand, IsOneToTheLimitOfVisibleAscii) {
  EXPECT_TRUE(well_formed_command("plugin:opener|open_url"));
  // Both sides of the limit are tested: exactly `max_command_bytes` passes and one byte more
  // fails.
  EXPECT_TRUE(well_formed_command(std::string(max_command_bytes, 'a')));
  EXPECT_FALSE(well_formed_command(std::string(max_command_bytes + 1, 'a')));
  EXPECT_FALSE(well_formed_command(""));
  EXPECT_FALSE(well_formed_command("plugin:a b"));
  EXPECT_FALSE(well_formed_command("plugin:a\tb"));
  // 0x7f is the delete character, just past the last visible ASCII one; the next line holds a
  // two-byte UTF-8 letter.
  EXPECT_FALSE(well_formed_command("plugin:\x7f"));
  EXPECT_FALSE(well_formed_command("plugin:\xc3\xa9"));
}

}  // namespace
}  // namespace kit::core
