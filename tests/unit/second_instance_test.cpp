// The hand-off callback on the fake window shell: a later start only brings the main window to
// the front, whatever it was started with, and does nothing while the window does not exist.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/app.h"
#include "tests/support/fake_platform.h"

namespace qel {
namespace {

using kit::fake::Request;

constexpr std::chrono::seconds request_timeout{10};

struct HandoffCase {
  const char* name;
  std::vector<std::string> args;
  std::string cwd;
};

void PrintTo(const HandoffCase& c, std::ostream* os) {
  *os << c.name;
}

class SecondInstance : public testing::TestWithParam<HandoffCase> {
 protected:
  void SetUp() override { kit::fake::reset(); }
  void TearDown() override { kit::fake::reset(); }
};

TEST_P(SecondInstance, BringsTheMainWindowToTheFront) {
  const auto& c = GetParam();
  kit::Builder builder;
  builder.setup([](const kit::AppHandle& app) -> kit::Result<void> {
    if (auto window = app.create_window(main_window_config(app)); !window) {
      return std::unexpected(window.error());
    }
    return {};
  });
  auto app = builder.build(kit::Context{});
  ASSERT_TRUE(app.has_value());
  const kit::AppHandle handle = app->handle();

  // The first instance is still starting: no main window yet, nothing to ask of it.
  on_second_instance(handle, c.args, c.cwd);
  EXPECT_TRUE(kit::fake::requests().empty());

  std::thread loop([&app] { (void)app->run_and_return({}); });
  ASSERT_TRUE(kit::fake::wait_for([](const auto& all) { return !all.empty(); }, request_timeout));
  handle.run_on_loop([handle, c] { on_second_instance(handle, c.args, c.cwd); });
  const std::vector<Request> expected{{"main", "create", std::string(splash_page)},
                                      {"main", "unminimize", ""},
                                      {"main", "show", ""},
                                      {"main", "focus", ""}};
  EXPECT_TRUE(kit::fake::wait_for([&](const auto& all) { return all.size() >= expected.size(); },
                                  request_timeout));
  kit::fake::close_all_windows();
  loop.join();
  EXPECT_EQ(kit::fake::requests(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, SecondInstance,
    testing::Values(HandoffCase{"bare", {"/opt/qel/qel-ai"}, "/home/u"},
                    HandoffCase{"file_and_address",
                                {"qel-ai", "notes.txt", "https://example.com/", "--flag"},
                                "/home/u/docs"},
                    HandoffCase{"unknown_directory", {"qel-ai", ""}, ""}),
    [](const testing::TestParamInfo<HandoffCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace qel
