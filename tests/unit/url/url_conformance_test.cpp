// Runs the web-platform-tests URL data (tests/data/url) against kit::core::parse_url: every case
// of urltestdata.json and toascii.json and the UTF-8 rows of percent-encoding.json.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json_reader.h"
#include "kit/core/url.h"

namespace kit::core {
namespace {

test_json::Value load(const std::string& name) {
  const std::string path = std::string(QEL_URL_TEST_DATA_DIR) + "/" + name;
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  auto doc = test_json::Reader(text.str()).read();
  if (!doc || doc->kind != test_json::Value::Kind::array) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return *doc;
}

// --- urltestdata.json -------------------------------------------------------------------------

struct ParserCase {
  std::size_t line = 0;  // position among the file's entries, to find a failing case
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  test_json::Value expected;
};

std::vector<ParserCase> parser_cases() {
  std::vector<ParserCase> cases;
  const auto doc = load("urltestdata.json");
  for (std::size_t i = 0; i < doc.array.size(); ++i) {
    const auto& v = doc.array[i];
    if (!v.is_object()) continue;  // a comment
    ParserCase c;
    c.line = i;
    c.input = v.find("input")->string;
    if (const auto* base = v.find("base"); base != nullptr && base->is_string()) {
      c.base = base->string;
    }
    const auto* failure = v.find("failure");
    c.failure = failure != nullptr && failure->boolean;
    c.expected = v;
    cases.push_back(std::move(c));
  }
  return cases;
}

// gtest prints a failing parameter with these instead of its bytes.
void PrintTo(const ParserCase& c, std::ostream* os) {
  *os << c.input;
}

class UrlTestData : public testing::TestWithParam<ParserCase> {};

TEST_P(UrlTestData, ParsesAsTheStandardSays) {
  const auto& c = GetParam();
  SCOPED_TRACE("input: " + c.input + "  base: " + c.base.value_or("(none)"));
  std::optional<Url> base;
  if (c.base) {
    auto parsed_base = parse_url(*c.base);
    ASSERT_TRUE(parsed_base.has_value()) << "the base must parse";
    base = std::move(*parsed_base);
  }
  const auto url = parse_url(c.input, base ? &*base : nullptr);
  if (c.failure) {
    EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value()) << "failed to parse";
  const auto expect = [&](std::string_view key, std::string_view actual) {
    if (const auto* want = c.expected.find(key)) {
      EXPECT_EQ(actual, want->string) << key;
    }
  };
  expect("href", url->href());
  expect("protocol", url->protocol());
  expect("username", url->username());
  expect("password", url->password());
  expect("host", url->host());
  expect("hostname", url->hostname());
  expect("port", url->port());
  expect("pathname", url->pathname());
  expect("search", url->search());
  expect("hash", url->hash());
  expect("origin", url->origin());

  // A URL's serialisation parses back to itself.
  const auto again = parse_url(url->href());
  ASSERT_TRUE(again.has_value()) << "href does not parse: " << url->href();
  EXPECT_EQ(again->href(), url->href());
}

INSTANTIATE_TEST_SUITE_P(Wpt, UrlTestData, testing::ValuesIn(parser_cases()),
                         [](const auto& entry) {
                           return "entry_" + std::to_string(entry.param.line);
                         });

// --- toascii.json -----------------------------------------------------------------------------

struct HostCase {
  std::size_t line = 0;
  std::string input;
  std::optional<std::string> output;  // nullopt: the host is invalid
};

std::vector<HostCase> host_cases() {
  std::vector<HostCase> cases;
  const auto doc = load("toascii.json");
  for (std::size_t i = 0; i < doc.array.size(); ++i) {
    const auto& v = doc.array[i];
    if (!v.is_object()) continue;
    HostCase c;
    c.line = i;
    c.input = v.find("input")->string;
    if (const auto* out = v.find("output"); out != nullptr && out->is_string()) {
      c.output = out->string;
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

void PrintTo(const HostCase& c, std::ostream* os) {
  *os << c.input;
}

class ToAscii : public testing::TestWithParam<HostCase> {};

// As the WPT harness does: the domain becomes the host of an https URL.
TEST_P(ToAscii, HostOfSpecialUrl) {
  const auto& c = GetParam();
  SCOPED_TRACE("host input: " + c.input);
  const auto url = parse_url("https://" + c.input + "/x");
  if (!c.output) {
    EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host(), *c.output);
  EXPECT_EQ(url->hostname(), *c.output);
  EXPECT_EQ(url->pathname(), "/x");
  EXPECT_EQ(url->href(), "https://" + *c.output + "/x");
}

INSTANTIATE_TEST_SUITE_P(Wpt, ToAscii, testing::ValuesIn(host_cases()), [](const auto& entry) {
  return "entry_" + std::to_string(entry.param.line);
});

// --- percent-encoding.json (UTF-8 rows) -------------------------------------------------------

struct EncodingCase {
  std::size_t line = 0;
  std::string input;
  std::string output;
};

std::vector<EncodingCase> encoding_cases() {
  std::vector<EncodingCase> cases;
  const auto doc = load("percent-encoding.json");
  for (std::size_t i = 0; i < doc.array.size(); ++i) {
    const auto& v = doc.array[i];
    if (!v.is_object()) continue;
    const auto* utf8 = v.find("output")->find("utf-8");
    if (utf8 == nullptr) continue;
    cases.push_back({i, v.find("input")->string, utf8->string});
  }
  return cases;
}

void PrintTo(const EncodingCase& c, std::ostream* os) {
  *os << c.input;
}

class PercentEncoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(PercentEncoding, QueryOfSpecialUrl) {
  const auto& c = GetParam();
  const auto url = parse_url("https://doesnotmatter.invalid/?" + c.input + "#");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->search(), "?" + c.output);
}

INSTANTIATE_TEST_SUITE_P(Wpt, PercentEncoding, testing::ValuesIn(encoding_cases()),
                         [](const auto& entry) {
                           return "entry_" + std::to_string(entry.param.line);
                         });

}  // namespace
}  // namespace kit::core
