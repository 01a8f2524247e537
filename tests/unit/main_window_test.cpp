// The main window's handlers as setup_app attaches them, on the fake window shell: each holds its
// own application handle and reaches the opener and the path resolver through it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/opener.h"
#include "src/app.h"
#include "src/webview/downloads.h"
#include "tests/support/fake_platform.h"

namespace qel {
namespace {

using kit::fake::Request;

kit::App build_app(bool with_opener) {
  auto context = config::build_context(config::Settings{}, config::embedded_assets());
  EXPECT_TRUE(context.has_value());
  kit::Builder builder;
  if (with_opener) builder.plugin(kit::make_opener());
  auto app = builder.build(std::move(*context));
  EXPECT_TRUE(app.has_value());
  return std::move(*app);
}

TEST(MainWindowHandlers, ReachTheRegisteredOpenerThroughTheirOwnHandle) {
  kit::fake::reset();
  const auto config = main_window_config(build_app(true).handle());
  EXPECT_FALSE(config.on_navigation(*kit::core::parse_url("https://example.com/a")));
  EXPECT_TRUE(config.on_navigation(*kit::core::parse_url("http://127.0.0.1:5000/")));
  kit::DownloadEvent finished = kit::DownloadFinished{"http://127.0.0.1/f", "/d/x.glb", true};
  EXPECT_TRUE(config.on_download(finished));
  EXPECT_EQ(kit::fake::requests(), (std::vector<Request>{{"", "open_url", "https://example.com/a"},
                                                         {"", "reveal", "/d/x.glb"}}));
  // The fake shell knows no Downloads folder, so the download would go to the folder of the web
  // view's proposal, which is not there: it is refused, and the user told so.
  kit::fake::reset();
  const auto missing = std::filesystem::temp_directory_path() / "qel-no-such-folder" / "x.glb";
  kit::DownloadEvent requested = kit::DownloadRequested{"http://127.0.0.1/f", missing, false};
  EXPECT_FALSE(config.on_download(requested));
  EXPECT_EQ(std::get<kit::DownloadRequested>(requested).destination, missing);
  EXPECT_EQ(kit::fake::requests(),
            (std::vector<Request>{{"", "notify",
                                   std::string(download_refused_notice_prefix) +
                                       missing.parent_path().string() +
                                       std::string(download_refused_notice_end)}}));
  kit::fake::reset();
}

TEST(MainWindowHandlers, AnswerAlikeWithoutAnOpener) {
  kit::fake::reset();
  const auto config = main_window_config(build_app(false).handle());
  EXPECT_FALSE(config.on_navigation(*kit::core::parse_url("mailto:someone@example.com")));
  EXPECT_TRUE(config.on_navigation(*kit::core::parse_url("qel://localhost/index.html")));
  kit::DownloadEvent finished = kit::DownloadFinished{"http://127.0.0.1/f", "/d/x.glb", true};
  EXPECT_TRUE(config.on_download(finished));
  EXPECT_TRUE(kit::fake::requests().empty());
}

TEST(MainWindowHandlers, ComeWithTheScopeTheirNavigationHandlerAllows) {
  kit::fake::reset();
  const auto config = main_window_config(build_app(false).handle());
  ASSERT_TRUE(config.navigation_scope.has_value()) << "the web view would have no top-level gate";
  for (const char* target :
       {"qel://localhost/index.html#stopped", "http://localhost:5173/", "https://127.0.0.1/",
        "about:blank", "data:text/plain,x", "http://127.0.0.2/", "https://example.com/",
        "mailto:x@example.com", "file:///etc/passwd"}) {
    const auto url = kit::core::parse_url(target);
    ASSERT_TRUE(url.has_value()) << target;
    EXPECT_EQ(config.navigation_scope->allows(*url), config.on_navigation(*url)) << target;
  }
}

// A page that keeps taking its renderer down ends on the stopped splash page, which the window's
// own navigation handler lets it show.
TEST(MainWindowHandlers, SendARendererThatKeepsEndingToTheStoppedPage) {
  kit::fake::reset();
  const auto config = main_window_config(build_app(false).handle());
  EXPECT_EQ(config.crash_page_url, splash_url() + "#stopped");
  const auto url = kit::core::parse_url(config.crash_page_url);
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(config.on_navigation(*url));
}

}  // namespace
}  // namespace qel
