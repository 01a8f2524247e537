/*
 * Pins down the built-in configuration: the context made from the default settings and the
 * embedded assets, and the main window's settings. The pages are read through the embedded table's
 * own serve(), so the checks see the HTML as it is embedded. The last test takes the background
 * colour out of that HTML and compares it with the constant the window uses, so changing one
 * without the other fails.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "config/config.h"
#include "src/app.h"

namespace qel {
namespace {

TEST(Context, BuiltFromTheBuiltInConfiguration) {
  const auto context = config::build_context(config::Settings{}, config::embedded_assets());
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->identity.product_name, "QEL AI");
  EXPECT_EQ(context->identity.identifier, "ai.qel.desktop");
  EXPECT_EQ(context->package.version.to_string(), "1.5.2");
  EXPECT_EQ(context->package.name, "QEL AI");
  EXPECT_EQ(context->package.package_name, "qel-ai-desktop");
  EXPECT_EQ(context->package.authors, "qel.ai");
  EXPECT_FALSE(context->security.content_security_policy.has_value());
  EXPECT_TRUE(context->access.allowed.empty());
  EXPECT_EQ(context->assets.assets().size(), 1u);
}

TEST(Context, EmbedsTheSplashPage) {
  const auto assets = config::embedded_assets();
  // The table holds a single page, so "/anything/else" has to fall back to it and all four
  // requests give the same HTML.
  for (const char* request : {"", "/", "/index.html", "/anything/else"}) {
    const auto served = assets.serve(request);
    ASSERT_TRUE(served.has_value()) << request;
    EXPECT_EQ(served->mime_type, "text/html");
    const std::string html(served->body.begin(), served->body.end());
    EXPECT_TRUE(html.starts_with("<!doctype html>")) << request;
    EXPECT_NE(html.find("support@qel.ai"), std::string::npos);
  }
}

TEST(Context, AVersionThatDoesNotParseFailsWithOneLine) {
  config::Settings settings;
  // Two numbers where the built-in "1.5.2" has three, so build_context() returns an error instead
  // of a context.
  settings.version = "1.5";
  const auto context = config::build_context(settings, config::embedded_assets());
  ASSERT_FALSE(context.has_value());
  const std::string line = config::describe(context.error(), settings);
  EXPECT_NE(line.find("the generated application context failed during creation"),
            std::string::npos);
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(MainWindow, DefinedAsTheProductNeedsIt) {
  // No application runs behind the null handle, so the callbacks are only checked for being set
  // and are not called.
  const auto window = main_window_config(kit::AppHandle(nullptr));
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "QEL AI");
  EXPECT_EQ(window.inner_size.width, 1360);
  EXPECT_EQ(window.inner_size.height, 880);
  ASSERT_TRUE(window.min_inner_size.has_value());
  EXPECT_EQ(window.min_inner_size->width, 960);
  EXPECT_EQ(window.min_inner_size->height, 640);
  EXPECT_TRUE(window.resizable && window.decorated && window.visible && window.focused);
  EXPECT_FALSE(window.maximized || window.fullscreen || window.max_inner_size.has_value());
  EXPECT_TRUE(window.on_navigation && window.on_download);
  EXPECT_EQ(window.background, config::page_background);
  // Where the platform's web view serves the embedded pages (set by the build).
  EXPECT_EQ(splash_url(), QEL_EXPECTED_SPLASH_URL);
}

// The window's background before the page paints is the page's own: the splash page's
// `html, body` rule, as the page is embedded.
TEST(MainWindow, ItsBackgroundIsTheSplashPagesBackground) {
  const auto served = config::embedded_assets().serve("/index.html");
  ASSERT_TRUE(served.has_value());
  const std::string html(served->body.begin(), served->body.end());
  const auto rule = html.find("html, body {");
  ASSERT_NE(rule, std::string::npos);
  // Stops at the rule's closing brace, so that a background set by a later rule is not taken for
  // this one.
  const std::string declarations = html.substr(rule, html.find('}', rule) - rule);
  const std::string property = "background: #";
  const auto at = declarations.find(property);
  ASSERT_NE(at, std::string::npos) << declarations;
  // The page has to write the colour with six hex digits: a short form such as #fff would be read
  // as 0x000fff.
  const unsigned long rgb = std::stoul(declarations.substr(at + property.size(), 6), nullptr, 16);
  // Splits the number into its bytes, red first: 0x102030 gives 0x10, 0x20 and 0x30.
  const kit::Colour page{static_cast<std::uint8_t>(rgb >> 16U),
                         static_cast<std::uint8_t>((rgb >> 8U) & 0xffU),
                         static_cast<std::uint8_t>(rgb & 0xffU)};
  EXPECT_EQ(config::page_background, page) << declarations;
}

}  // namespace
}  // namespace qel
