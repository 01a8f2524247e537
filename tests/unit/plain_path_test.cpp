#include "kit/core/plain_path.h"

#include <gtest/gtest.h>

#include <string>

namespace kit::core {
namespace {

struct PathCase {
  const char* name;
  std::u16string input;
  std::u16string expected;
};

void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

class PlainForm : public testing::TestWithParam<PathCase> {};

TEST_P(PlainForm, RewritesOnlyWhenTheSameFileIsNamed) {
  // A u16string converts both to a view and to a filesystem path, so the view is spelled out to
  // choose the text overload.
  EXPECT_EQ(plain_form(std::u16string_view(GetParam().input)), GetParam().expected);
}

// One unit over the longest component, so the prefix stays although the whole path, 3 + 256 = 259
// units, is within the path limit.
const std::u16string long_name(max_file_name_units + 1, u'a');
const std::u16string longest_name(max_file_name_units, u'a');
// "C:\" + 255 + "\" = 259 units; adding "x" gives 260, "xy" 261.
const std::u16string at_limit = u"C:\\" + longest_name + u"\\x";
const std::u16string over_limit = u"C:\\" + longest_name + u"\\xy";

// Among the rows that keep the prefix are names that ordinary Windows path parsing reads
// differently: it drops a trailing dot or blank, resolves .., takes / as a separator and may take
// NUL or con.txt for a device.
INSTANTIATE_TEST_SUITE_P(
    ExtendedLength, PlainForm,
    testing::Values(
        PathCase{"drive_path", u"\\\\?\\C:\\Program Files\\QEL AI", u"C:\\Program Files\\QEL AI"},
        PathCase{"drive_root", u"\\\\?\\d:\\", u"d:\\"},
        PathCase{"trailing_separator", u"\\\\?\\C:\\dir\\", u"C:\\dir\\"},
        PathCase{"ordinary_stays", u"C:\\dir", u"C:\\dir"},
        PathCase{"posix_stays", u"/opt/qel", u"/opt/qel"},
        PathCase{"unc_stays", u"\\\\?\\UNC\\server\\share", u"\\\\?\\UNC\\server\\share"},
        PathCase{"drive_relative_stays", u"\\\\?\\C:dir", u"\\\\?\\C:dir"},
        PathCase{"device_name_stays", u"\\\\?\\C:\\dir\\NUL", u"\\\\?\\C:\\dir\\NUL"},
        PathCase{"device_with_extension_stays", u"\\\\?\\C:\\con.txt", u"\\\\?\\C:\\con.txt"},
        PathCase{"numbered_device_stays", u"\\\\?\\C:\\COM1\\x", u"\\\\?\\C:\\COM1\\x"},
        PathCase{"device_like_name_passes", u"\\\\?\\C:\\console", u"C:\\console"},
        PathCase{"trailing_dot_stays", u"\\\\?\\C:\\dir.", u"\\\\?\\C:\\dir."},
        PathCase{"trailing_blank_stays", u"\\\\?\\C:\\dir ", u"\\\\?\\C:\\dir "},
        PathCase{"dot_dot_stays", u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\a\\..\\b"},
        PathCase{"empty_component_stays", u"\\\\?\\C:\\a\\\\b", u"\\\\?\\C:\\a\\\\b"},
        PathCase{"forbidden_character_stays", u"\\\\?\\C:\\a?b", u"\\\\?\\C:\\a?b"},
        PathCase{"forward_slash_stays", u"\\\\?\\C:\\a/b", u"\\\\?\\C:\\a/b"},
        PathCase{"lone_surrogate_stays", u"\\\\?\\C:\\a\xD800", u"\\\\?\\C:\\a\xD800"},
        PathCase{"non_ascii_passes", u"\\\\?\\C:\\Users\\J\u00F6rg", u"C:\\Users\\J\u00F6rg"},
        PathCase{"long_component_stays", u"\\\\?\\C:\\" + long_name, u"\\\\?\\C:\\" + long_name},
        PathCase{"at_length_limit_passes", u"\\\\?\\" + at_limit, at_limit},
        PathCase{"over_length_limit_stays", u"\\\\?\\" + over_limit, u"\\\\?\\" + over_limit}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(PlainForm, PathsOfThisSystemPassThrough) {
  EXPECT_EQ(plain_form(std::filesystem::path("/usr/lib/qel-ai")),
            std::filesystem::path("/usr/lib/qel-ai"));
}

}  // namespace
}  // namespace kit::core
