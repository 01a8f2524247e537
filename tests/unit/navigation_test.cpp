// The navigation policy's table, row by row, with an opener that records the hand-offs; and the
// kit's gate in front of it (unparsable targets, missing or failing handlers).
#include "src/webview/navigation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/src/runtime.h"
#include "tests/unit/fake_opener.h"

namespace qel {
namespace {

struct Row {
  std::string target;
  bool allowed;
  std::string handed;  // what the opener receives; empty for nothing
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << row.target;
}

const std::vector<Row> table = {
    // Always allowed: page-made content and the asset scheme.
    {"about:blank", true, ""},
    {"about:srcdoc", true, ""},
    {"blob:http://127.0.0.1:8000/0b6c5a2e-4b0f-4e4a-9a5e-2f1f6d0c7a11", true, ""},
    {"blob:https://example.com/0b6c5a2e", true, ""},
    {"data:text/html,<p>hello</p>", true, ""},
    {"DATA:text/plain,x", true, ""},
    {"qel://localhost/index.html", true, ""},
    {"qel://localhost/index.html#stopped", true, ""},
    {"QEL://localhost/index.html", true, ""},
    {"qel://elsewhere/index.html", true, ""},
    // Web addresses on the local hosts, on any port.
    {"http://localhost/", true, ""},
    {"http://localhost:5173/app?x=1#y", true, ""},
    {"https://localhost:8443/", true, ""},
    {"http://127.0.0.1:39999/", true, ""},
    {"https://127.0.0.1/", true, ""},
    {"HTTP://LOCALHOST:8080/", true, ""},
    {"http://LocalHost/", true, ""},
    {"http://127.1/", true, ""},
    {"http://0x7f.0.0.1/", true, ""},
    // Other hosts, loopback or not: refused and handed to the browser.
    {"http://127.0.0.2/", false, "http://127.0.0.2/"},
    {"http://[::1]:8080/", false, "http://[::1]:8080/"},
    {"http://localhost.evil/", false, "http://localhost.evil/"},
    {"http://localhost.localdomain/", false, "http://localhost.localdomain/"},
    {"http://evil.localhost/", false, "http://evil.localhost/"},
    {"https://127.0.0.1.nip.io/", false, "https://127.0.0.1.nip.io/"},
    {"https://example.com/a?b=c#d", false, "https://example.com/a?b=c#d"},
    {"HTTPS://Example.COM/", false, "https://example.com/"},
    {"http://qel.ai/", false, "http://qel.ai/"},
    // Mail: refused and handed to the mail program.
    {"mailto:support@qel.ai", false, "mailto:support@qel.ai"},
    {"mailto:someone@example.com?subject=Hi", false, "mailto:someone@example.com?subject=Hi"},
    {"MAILTO:someone@example.com", false, "mailto:someone@example.com"},
    // Everything else goes nowhere, local host or not.
    {"tel:+15555550100", false, ""},
    {"file:///etc/passwd", false, ""},
    {"file://localhost/etc/passwd", false, ""},
    {"ftp://example.com/file", false, ""},
    {"ftp://localhost/file", false, ""},
    {"ws://localhost:8080/", false, ""},
    {"javascript:alert(1)", false, ""},
    {"zoommtg://zoom.us/join", false, ""},
    {"qel-evil://localhost/", false, ""},
    {"httpx://localhost/", false, ""},
    {"sms:+15555550100", false, ""},
};

class PolicyTable : public testing::TestWithParam<Row> {};

TEST_P(PolicyTable, AnswersAndHandsOverAsTheTableSays) {
  const auto& row = GetParam();
  const auto url = kit::core::parse_url(row.target);
  ASSERT_TRUE(url.has_value()) << row.target;
  // The answer does not depend on whether the hand-off works.
  for (const bool opener_works : {true, false}) {
    test::RecordingOpener opener(opener_works);
    EXPECT_EQ(allow_navigation(*url, &opener), row.allowed);
    const std::vector<std::string> expected =
        row.handed.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.handed};
    EXPECT_EQ(opener.opened, expected);
  }
  // Without an opener the answer is the same too.
  EXPECT_EQ(allow_navigation(*url, nullptr), row.allowed);
}

INSTANTIATE_TEST_SUITE_P(Rows, PolicyTable, testing::ValuesIn(table));

TEST(NavigationGate, UnparsableTargetsNeverReachTheHandler) {
  int calls = 0;
  const kit::NavigationHandler handler = [&](const kit::core::Url&) {
    ++calls;
    return true;
  };
  for (const char* target : {"", "not a url", "http://", "https://exa mple.com/", "://x"}) {
    EXPECT_FALSE(kit::navigation_allowed(handler, target)) << target;
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(kit::navigation_allowed(handler, "http://localhost/"));
  EXPECT_EQ(calls, 1);
}

TEST(NavigationGate, NoHandlerAllowsAndAThrowingHandlerRefuses) {
  EXPECT_TRUE(kit::navigation_allowed({}, "https://example.com/"));
  EXPECT_FALSE(kit::navigation_allowed({}, "no url"));
  const kit::NavigationHandler throwing = [](const kit::core::Url&) -> bool {
    throw std::runtime_error("policy broke");
  };
  EXPECT_FALSE(kit::navigation_allowed(throwing, "http://localhost/"));
}

}  // namespace
}  // namespace qel
