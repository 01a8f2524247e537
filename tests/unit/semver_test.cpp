/*
 * Pins what parse_semver accepts, what it refuses and which error it gives. Accepted texts make a
 * round trip: parsed, compared with the expected SemVer, then formatted and compared with the
 * input. Refused texts must give the listed SemVerError, and describe must have words for it.
 */
#include "kit/core/semver.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/param_name.h"

namespace kit::core {
namespace {

struct GoodCase {
  const char* text;
  SemVer expected;
};

void PrintTo(const GoodCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class SemVerAccepts : public testing::TestWithParam<GoodCase> {};

TEST_P(SemVerAccepts, ParsesAndFormatsBack) {
  const auto& c = GetParam();
  const auto parsed = parse_semver(c.text);
  // Ends the test here on failure, because the lines below dereference parsed.
  ASSERT_TRUE(parsed.has_value()) << c.text;
  EXPECT_EQ(*parsed, c.expected);
  EXPECT_EQ(parsed->to_string(), c.text);
}

// A lone 0 is a valid pre-release identifier, as in 0.3.7, and build identifiers may carry leading
// zeros, as in 001. The last row is 2^64 - 1, the largest number accepted; one more is in the
// refused table.
INSTANTIATE_TEST_SUITE_P(
    Versions, SemVerAccepts,
    testing::Values(GoodCase{"1.5.2", {1, 5, 2, "", ""}}, GoodCase{"0.0.0", {0, 0, 0, "", ""}},
                    GoodCase{"10.20.30", {10, 20, 30, "", ""}},
                    GoodCase{"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
                    GoodCase{"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
                    GoodCase{"1.0.0+20130313144700", {1, 0, 0, "", "20130313144700"}},
                    GoodCase{"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
                    GoodCase{"1.0.0+001", {1, 0, 0, "", "001"}},
                    GoodCase{"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}}),
    [](const auto& row) { return qel::test::param_name(row.param.text, row.index); });

struct BadCase {
  const char* what;
  const char* text;
  SemVerError error;
};

// A failing row shows the text and the expected error in words, not the error actually returned.
void PrintTo(const BadCase& c, std::ostream* os) {
  *os << '"' << c.text << "\" -> " << describe(c.error);
}

class SemVerRejects : public testing::TestWithParam<BadCase> {};

TEST_P(SemVerRejects, WithTheRightError) {
  const auto& c = GetParam();
  const auto parsed = parse_semver(c.text);
  ASSERT_FALSE(parsed.has_value()) << c.text;
  EXPECT_EQ(parsed.error(), c.error) << c.text;
  EXPECT_FALSE(describe(parsed.error()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Versions, SemVerRejects,
    testing::Values(
        BadCase{"empty", "", SemVerError::empty},
        BadCase{"two_numbers", "1.5", SemVerError::missing_part},
        BadCase{"one_number", "1", SemVerError::missing_part},
        BadCase{"four_numbers", "1.5.2.0", SemVerError::unexpected_character},
        BadCase{"leading_zero", "01.5.2", SemVerError::bad_number},
        BadCase{"letter_for_a_number", "1.5.x", SemVerError::bad_number},
        BadCase{"v_prefix", "v1.5.2", SemVerError::bad_number},
        BadCase{"leading_blank", " 1.5.2", SemVerError::bad_number},
        BadCase{"trailing_blank", "1.5.2 ", SemVerError::bad_number},
        BadCase{"empty_number", "1..2", SemVerError::bad_number},
        BadCase{"number_too_large", "18446744073709551616.0.0", SemVerError::bad_number},
        BadCase{"empty_pre_release", "1.5.2-", SemVerError::bad_identifier},
        BadCase{"pre_release_leading_zero", "1.5.2-01", SemVerError::bad_identifier},
        BadCase{"empty_pre_release_identifier", "1.5.2-a..b", SemVerError::bad_identifier},
        BadCase{"empty_build", "1.5.2+", SemVerError::bad_identifier},
        BadCase{"build_underscore", "1.5.2+a_b", SemVerError::bad_identifier}),
    [](const auto& row) { return std::string(row.param.what); });

}  // namespace
}  // namespace kit::core
