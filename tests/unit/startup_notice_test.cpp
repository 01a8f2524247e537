// What the user reads when the program cannot start, as both platforms' dialogs show it.
#include "kit/src/startup_notice.h"

#include <gtest/gtest.h>

#include <string>

namespace kit {
namespace {

constexpr WebEngine runtime_apart{"Example Web Runtime", "https://runtime.example/download"};
constexpr WebEngine runtime_built_in{"Example Web Engine", {}};

StartupFailure failure(Errc cause, std::string line, std::string detail = {}) {
  return StartupFailure{"Product X", "help@product.example", cause, std::move(line),
                        std::move(detail)};
}

// Whether `text` says something in the program's own words rather than a line of its log.
void expect_users_words(const StartupNotice& notice) {
  EXPECT_EQ(notice.title, "Product X");
  EXPECT_EQ(notice.headline, "Product X couldn't start.");
  const auto reason_end = notice.body.find("\n\n");
  ASSERT_NE(reason_end, std::string::npos) << notice.body;
  const std::string reason = notice.body.substr(0, reason_end);
  EXPECT_EQ(reason.find('\n'), std::string::npos) << "more than one short reason: " << reason;
  EXPECT_TRUE(reason.ends_with('.')) << reason;
  EXPECT_EQ(reason.find("set-up failed"), std::string::npos) << reason;
  EXPECT_NE(notice.body.find("write to help@product.example"), std::string::npos) << notice.body;
}

struct Cause {
  std::string_view name;
  Errc cause;
  std::string_view reason;  // the first paragraph of the body
  bool reinstall;           // whether the advice is to reinstall
};

void PrintTo(const Cause& c, std::ostream* out) {
  *out << c.name;
}

class ForCause : public ::testing::TestWithParam<Cause> {};

TEST_P(ForCause, SaysWhyInOneSentenceAndWhatToDo) {
  const Cause& c = GetParam();
  const StartupNotice notice = startup_notice(
      failure(c.cause, "error while running the application: set-up failed: what broke",
              "what broke"),
      runtime_built_in);
  expect_users_words(notice);
  EXPECT_TRUE(notice.body.starts_with(std::string(c.reason) + "\n\n")) << notice.body;
  EXPECT_EQ(notice.body.find("Reinstall Product X.") != std::string::npos, c.reinstall)
      << notice.body;
  // The details are what went wrong, without the log's own prefix.
  EXPECT_TRUE(notice.body.ends_with("\n\nDetails: what broke")) << notice.body;
  EXPECT_FALSE(notice.offer);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ForCause,
    ::testing::Values(
        Cause{"missing_part", Errc::spawn_failed, "A part of Product X is missing or damaged.",
              true},
        Cause{"no_window", Errc::window_failed, "Its window could not be opened.", true},
        Cause{"no_folders", Errc::path_unavailable,
              "It could not use its folders on this computer.", true},
        Cause{"set_up", Errc::setup_failed, "Something it needs could not be set up.", true},
        Cause{"running_instance_silent", Errc::handoff_failed,
              "It is running already, but its open window did not answer.", false},
        Cause{"engine_missing", Errc::web_engine_missing,
              "It needs the Example Web Engine, which is not installed on this computer.", false}),
    [](const auto& test) { return std::string(test.param.name); });

// The runtime installed apart from the program: the notice offers its download page, as the
// installer does.
TEST(StartupNotice, OffersTheDownloadPageOfAMissingRuntimeInstalledApart) {
  const StartupNotice notice = startup_notice(
      failure(Errc::web_engine_missing, "the runtime is not installed"), runtime_apart);
  expect_users_words(notice);
  ASSERT_TRUE(notice.offer);
  EXPECT_EQ(notice.offer->url, "https://runtime.example/download");
  EXPECT_EQ(notice.offer->question, "Open the runtime's download page now?");
  EXPECT_NE(notice.body.find("Example Web Runtime"), std::string::npos) << notice.body;
  // Where the failure had no separate detail, the line stands for it.
  EXPECT_TRUE(notice.body.ends_with("Details: the runtime is not installed")) << notice.body;
  // Another failure offers nothing, whatever the engine.
  EXPECT_FALSE(startup_notice(failure(Errc::spawn_failed, "x"), runtime_apart).offer);
}

// Names that look like the notice's own placeholders stay as they are.
TEST(StartupNotice, TakesTheNamesAsTheyAre) {
  StartupFailure odd = failure(Errc::web_engine_missing, "{s} {p}");
  odd.product = "{e} Product";
  const StartupNotice notice = startup_notice(odd, WebEngine{"{p}", {}});
  EXPECT_EQ(notice.headline, "{e} Product couldn't start.");
  EXPECT_TRUE(notice.body.starts_with("It needs the {p}, which is not installed")) << notice.body;
  EXPECT_TRUE(notice.body.ends_with("Details: {s} {p}")) << notice.body;
}

}  // namespace
}  // namespace kit
