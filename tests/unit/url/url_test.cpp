// Cases the web-platform-tests data cannot express or does not stress: raw (ill-formed) bytes,
// numeric limits, the accessors' views, base URLs held as objects, long inputs and threads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/core/url.h"

namespace kit::core {
namespace {

using namespace std::string_view_literals;

struct HrefCase {
  std::string_view input;
  std::optional<std::string_view> href;  // nullopt: failure
};

void PrintTo(const HrefCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.input);
}

void expect_href(const HrefCase& c) {
  const auto url = parse_url(c.input);
  if (!c.href) {
    EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), *c.href);
}

// Ill-formed UTF-8 becomes U+FFFD, one per maximal ill-formed subpart, before parsing.
class IllFormedUtf8 : public testing::TestWithParam<HrefCase> {};
TEST_P(IllFormedUtf8, BecomesReplacementCharacters) {
  expect_href(GetParam());
}
INSTANTIATE_TEST_SUITE_P(
    Bytes, IllFormedUtf8,
    testing::Values(
        HrefCase{"http://a/\xFF", "http://a/%EF%BF%BD"},
        HrefCase{"http://a/x\xE2\x82", "http://a/x%EF%BF%BD"},
        HrefCase{"http://a/\xE2\x82x", "http://a/%EF%BF%BDx"},
        HrefCase{"http://a/\xF0\x80\x80\x80", "http://a/%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        HrefCase{"http://a/\xED\xA0\x80", "http://a/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        HrefCase{"http://a/\xC0\xAF", "http://a/%EF%BF%BD%EF%BF%BD"},
        HrefCase{"http://a/\xF4\x90\x80\x80", "http://a/%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        HrefCase{"http://a/?\xFE#\xFF", "http://a/?%EF%BF%BD#%EF%BF%BD"},
        HrefCase{"sc:\x80", "sc:%EF%BF%BD"}, HrefCase{"sc://\xFF/", "sc://%EF%BF%BD/"},
        HrefCase{"http://\xFF/", std::nullopt}, HrefCase{"http://%FF/", std::nullopt},
        HrefCase{"http://%C3%BC/", "http://xn--tda/"},
        HrefCase{"http://a/\xC3\xBC\xF0\x9F\x99\x82", "http://a/%C3%BC%F0%9F%99%82"}));

TEST(UrlBytes, EmbeddedNulIsPartOfTheInput) {
  const auto url = parse_url("http://a/x\0y?\0#\0z\0"sv);  // the last NUL is trimmed
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "http://a/x%00y?%00#%00z");
  EXPECT_FALSE(parse_url("http://a\0b/"sv).has_value());
}

// Numbers: IPv4 parts and ports with many digits must neither overflow nor wrap around.
class Numbers : public testing::TestWithParam<HrefCase> {};
TEST_P(Numbers, StayWithinTheirLimits) {
  expect_href(GetParam());
}
INSTANTIATE_TEST_SUITE_P(
    Limits, Numbers,
    testing::Values(
        HrefCase{"http://4294967295/", "http://255.255.255.255/"},
        HrefCase{"http://4294967296/", std::nullopt},
        HrefCase{"http://0xffffffff/", "http://255.255.255.255/"},
        HrefCase{"http://0x100000000/", std::nullopt},
        HrefCase{"http://037777777777/", "http://255.255.255.255/"},
        HrefCase{"http://040000000000/", std::nullopt},
        HrefCase{"http://18446744073709551617/", std::nullopt},
        HrefCase{"http://0x00000000000000000000000001/", "http://0.0.0.1/"},
        HrefCase{"http://1.16777215/", "http://1.255.255.255/"},
        HrefCase{"http://1.16777216/", std::nullopt},
        HrefCase{"http://1.2.65535/", "http://1.2.255.255/"},
        HrefCase{"http://1.2.65536/", std::nullopt}, HrefCase{"http://256.1.1.1/", std::nullopt},
        HrefCase{"http://1.2.3.4.5/", std::nullopt},
        HrefCase{"http://1.2.3.4./", "http://1.2.3.4/"}, HrefCase{"http://a.0x/", std::nullopt},
        HrefCase{"http://a.09/", std::nullopt}, HrefCase{"http://a:65535/", "http://a:65535/"},
        HrefCase{"http://a:65536/", std::nullopt},
        HrefCase{"http://a:0000000000000000000000080/", "http://a/"},
        HrefCase{"http://a:4294967376/", std::nullopt}, HrefCase{"sc://a:0080/", "sc://a:80/"}));

// IPv6: parsing forms and the compressed serialisation (first longest run of zeros, not one).
class Ipv6 : public testing::TestWithParam<HrefCase> {};
TEST_P(Ipv6, SerialisesCompressed) {
  expect_href(GetParam());
}
INSTANTIATE_TEST_SUITE_P(
    Forms, Ipv6,
    testing::Values(HrefCase{"http://[0:0:0:0:0:0:0:0]/", "http://[::]/"},
                    HrefCase{"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
                    HrefCase{"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
                    HrefCase{"http://[1:0:2:0:3:0:4:0]/", "http://[1:0:2:0:3:0:4:0]/"},
                    HrefCase{"http://[0:1:0:0:0:0:0:0]/", "http://[0:1::]/"},
                    HrefCase{"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
                    HrefCase{"http://[ABCD::EF]/", "http://[abcd::ef]/"},
                    HrefCase{"http://[0001:0002::]/", "http://[1:2::]/"},
                    HrefCase{"http://[::1:2:3:4:5:6:7]/", "http://[0:1:2:3:4:5:6:7]/"},
                    HrefCase{"http://[1:2:3:4:5:6:7::]/", "http://[1:2:3:4:5:6:7:0]/"},
                    HrefCase{"http://[12345::]/", std::nullopt},
                    HrefCase{"http://[::1.2.3.4.5]/", std::nullopt},
                    HrefCase{"http://[::01.2.3.4]/", std::nullopt},
                    HrefCase{"http://[1:2:3:4:5:6:7:1.2.3.4]/", std::nullopt},
                    HrefCase{"http://[::1]]/", std::nullopt}, HrefCase{"http://[/", std::nullopt},
                    HrefCase{"http://[]/", std::nullopt},
                    HrefCase{"sc://[::1]:9/", "sc://[::1]:9/"}));

// The accessors are views into href, and each part sits where the serialisation puts it.
TEST(UrlAccessors, AreViewsIntoHref) {
  const auto url = parse_url("HTTPS://us%65r:p%61ss@EXAMPLE.com:8443/a/./b/../c?q=1#frag");
  ASSERT_TRUE(url.has_value());
  const std::string_view href = url->href();
  EXPECT_EQ(href, "https://us%65r:p%61ss@example.com:8443/a/c?q=1#frag");
  const std::string_view parts[] = {url->protocol(), url->username(), url->password(),
                                    url->host(),     url->hostname(), url->port(),
                                    url->pathname(), url->search(),   url->hash()};
  for (const auto part : parts) {
    EXPECT_GE(part.data(), href.data());
    EXPECT_LE(part.data() + part.size(), href.data() + href.size());
  }
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->protocol(), "https:");
  EXPECT_EQ(url->username(), "us%65r");
  EXPECT_EQ(url->password(), "p%61ss");
  EXPECT_EQ(url->host(), "example.com:8443");
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_EQ(url->port(), "8443");
  EXPECT_EQ(url->pathname(), "/a/c");
  EXPECT_EQ(url->search(), "?q=1");
  EXPECT_EQ(url->hash(), "#frag");
  EXPECT_EQ(url->origin(), "https://example.com:8443");
  EXPECT_TRUE(url->has_host());
  EXPECT_TRUE(url->is_special());
  EXPECT_FALSE(url->has_opaque_path());
}

struct ShapeCase {
  std::string_view input;
  bool has_host;
  bool opaque_path;
  std::string_view search;  // "" for both a missing and an empty query
  std::string_view hash;
  std::string_view origin;
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << c.input;
}

class UrlShape : public testing::TestWithParam<ShapeCase> {};
TEST_P(UrlShape, NullAndEmptyPartsReadAsTheApiGivesThem) {
  const auto& c = GetParam();
  const auto url = parse_url(c.input);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->has_host(), c.has_host);
  EXPECT_EQ(url->has_opaque_path(), c.opaque_path);
  EXPECT_EQ(url->search(), c.search);
  EXPECT_EQ(url->hash(), c.hash);
  EXPECT_EQ(url->origin(), c.origin);
}
INSTANTIATE_TEST_SUITE_P(
    Parts, UrlShape,
    testing::Values(ShapeCase{"http://h/?#", true, false, "", "", "http://h"},
                    ShapeCase{"sc:x?y#z", false, true, "?y", "#z", "null"},
                    ShapeCase{"sc://", true, false, "", "", "null"},
                    ShapeCase{"sc:/p", false, false, "", "", "null"},
                    ShapeCase{"file:///C:/x", true, false, "", "", "null"},
                    ShapeCase{"blob:https://a.b:8/x", false, true, "", "", "https://a.b:8"},
                    ShapeCase{"blob:sc://a/x", false, true, "", "", "null"},
                    ShapeCase{"blob:blob:https://a/", false, true, "", "", "null"},
                    ShapeCase{"ws://h:80/", true, false, "", "", "ws://h"},
                    ShapeCase{"about:blank#", false, true, "", "", "null"}));

// A base is read from the Url object; the result owns its text and outlives the base.
TEST(UrlBase, ResolvesAgainstAUrlAndOutlivesIt) {
  std::optional<Url> result;
  {
    const auto base = parse_url("http://u:p@h:81/a/b/c?q#f");
    ASSERT_TRUE(base.has_value());
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "http://u:p@h:81/a/b/c?q"},
        {"#g", "http://u:p@h:81/a/b/c?q#g"},
        {"?x", "http://u:p@h:81/a/b/c?x"},
        {"d", "http://u:p@h:81/a/b/d"},
        {"../../../../d", "http://u:p@h:81/d"},
        {"//x/y", "http://x/y"},
        {"\\\\x\\y", "http://x/y"},
        {"/", "http://u:p@h:81/"},
        {"https:z", "https://z/"},
        {"http:z", "http://u:p@h:81/a/b/z"},
    };
    for (const auto& [input, href] : cases) {
      const auto url = parse_url(input, &*base);
      ASSERT_TRUE(url.has_value()) << input;
      EXPECT_EQ(url->href(), href) << input;
    }
    result = parse_url("x/../y", &*base).value();
    const auto chained = parse_url("z", &*result);
    ASSERT_TRUE(chained.has_value());
    EXPECT_EQ(chained->href(), "http://u:p@h:81/a/b/z");
  }
  EXPECT_EQ(result->href(), "http://u:p@h:81/a/b/y");
  EXPECT_EQ(result->username(), "u");
  EXPECT_EQ(result->port(), "81");
}

TEST(UrlBase, FileBaseKeepsDriveLetterAndHost) {
  const auto base = parse_url("file://srv/C:/dir/f?q");
  ASSERT_TRUE(base.has_value());
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/x", "file://srv/C:/x"},
      {"..", "file://srv/C:/"},
      {"../../../..", "file://srv/C:/"},
      {"D|/y", "file://srv/D:/y"},
      {"?r", "file://srv/C:/dir/f?r"},
      {"//other/z", "file://other/z"},
      {"///z", "file:///z"},
  };
  for (const auto& [input, href] : cases) {
    const auto url = parse_url(input, &*base);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->href(), href) << input;
  }
}

// Long inputs work and keep their length; many dot segments collapse.
TEST(UrlSize, LongPathsAndManyDotSegments) {
  const std::string segment(4096, 'a');
  std::string input = "http://h";
  for (int i = 0; i < 256; ++i) input += "/" + segment;
  const auto url = parse_url(input);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href().size(), input.size());
  EXPECT_EQ(url->pathname().size(), 256 * (segment.size() + 1));

  std::string dots = "http://h/a/b";
  for (int i = 0; i < 10000; ++i) dots += "/x/..";
  dots += "/%2E%2e/c";
  const auto collapsed = parse_url(dots);
  ASSERT_TRUE(collapsed.has_value());
  EXPECT_EQ(collapsed->href(), "http://h/a/c");
}

// The parser keeps per-thread scratch space; parses in parallel must not disturb each other.
TEST(UrlThreads, ParallelParsesAgree) {
  const std::vector<std::string_view> inputs = {"https://bücher.example/ü?ü#ü", "http://[1::2]:8/",
                                                "file:///C|/x/../y", "sc://h/p?q#f",
                                                "http://0x7f.1/"};
  std::vector<std::string> expected;
  for (const auto input : inputs) expected.emplace_back(parse_url(input).value().href());
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::size_t i = static_cast<std::size_t>(r + t) % inputs.size();
        const auto url = parse_url(inputs[i]);
        if (!url || url->href() != expected[i]) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0);
}

// What RFC 3986 allows nowhere in a URI is percent-encoded; everything else, escapes included,
// stays as it is.
struct UriFormCase {
  std::string_view href;
  std::string_view uri;
};
class UriForm : public testing::TestWithParam<UriFormCase> {};
TEST_P(UriForm, EncodesOnlyWhatNoUriHolds) {
  EXPECT_EQ(uri_form(GetParam().href), GetParam().uri);
}
INSTANTIATE_TEST_SUITE_P(
    Addresses, UriForm,
    testing::Values(
        UriFormCase{"https://example.com/a/b?q=1&r=%41#top",
                    "https://example.com/a/b?q=1&r=%41#top"},
        UriFormCase{"mailto:x@example.com\" --extra \"y",
                    "mailto:x@example.com%22%20--extra%20%22y"},
        UriFormCase{"mailto:\"john doe\"@example.com?subject=hi there",
                    "mailto:%22john%20doe%22@example.com?subject=hi%20there"},
        UriFormCase{"https://example.com/?q=a\\\"b\\", "https://example.com/?q=a%5C%22b%5C"},
        UriFormCase{"mailto:a@b?body=<x>^`{|}", "mailto:a@b?body=%3Cx%3E%5E%60%7B%7C%7D"},
        UriFormCase{"mailto:a@b?body=\t\x7f\x01", "mailto:a@b?body=%09%7F%01"},
        UriFormCase{"mailto:j\xc3\xa9r\xc3\xb4me@b", "mailto:j%C3%A9r%C3%B4me@b"},
        UriFormCase{"", ""}));

}  // namespace
}  // namespace kit::core
