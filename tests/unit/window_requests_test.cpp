// What other threads ask of a window waits for the event loop coalesced, not queued: a flood of
// navigations and focus requests made while the loop is busy leaves one of each, the latest
// address winning, and requests made after the loop has caught up are carried out again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/app.h"
#include "tests/support/fake_platform.h"

namespace qel {
namespace {

using kit::fake::Request;

constexpr std::chrono::seconds request_timeout{10};
constexpr int flood_size = 20'000;

std::string page(int n) {
  return "http://127.0.0.1:43123/" + std::to_string(n);
}

class WindowRequests : public testing::Test {
 protected:
  void SetUp() override {
    kit::fake::reset();
    kit::Builder builder;
    builder.setup([](const kit::AppHandle& app) -> kit::Result<void> {
      kit::WindowConfig config;
      config.label = std::string(main_window_label);
      if (auto window = app.create_window(config); !window) return std::unexpected(window.error());
      return {};
    });
    auto app = builder.build(kit::Context{});
    ASSERT_TRUE(app.has_value());
    handle_.emplace(app->handle());
    loop_ = std::thread([app = std::move(*app)]() mutable { (void)app.run_and_return({}); });
    ASSERT_TRUE(kit::fake::wait_for([](const auto& all) { return !all.empty(); }, request_timeout));
  }
  void TearDown() override {
    kit::fake::close_all_windows();
    if (loop_.joinable()) loop_.join();
    kit::fake::reset();
  }

  // Keeps the loop busy until the returned promise is set.
  std::promise<void> hold_loop() {
    std::promise<void> release;
    std::promise<void> holding;
    handle_->run_on_loop([&holding, released = release.get_future().share()] {
      holding.set_value();
      released.wait();
    });
    holding.get_future().wait();
    return release;
  }

  // From a thread of its own, as the backend's supervision does.
  void from_worker(const std::function<void()>& ask) const { std::thread(ask).join(); }

  [[nodiscard]] static std::vector<Request> after_create() {
    auto all = kit::fake::requests();
    all.erase(all.begin());
    return all;
  }

  static bool saw(const Request& request) {
    return kit::fake::wait_for(
        [&](const auto& all) { return std::ranges::find(all, request) != all.end(); },
        request_timeout);
  }

  std::optional<kit::AppHandle> handle_;
  std::thread loop_;
};

TEST_F(WindowRequests, AFloodWhileTheLoopIsBusyLeavesOneOfEachKindAndTheLatestAddress) {
  auto release = hold_loop();
  from_worker([this] {
    const auto window = handle_->get_window(main_window_label);
    ASSERT_TRUE(window.has_value());
    for (int n = 0; n < flood_size; ++n) {
      ASSERT_TRUE(window->navigate(page(n)).has_value());
      focus_main_window(*handle_);
    }
  });
  release.set_value();
  ASSERT_TRUE(saw({"main", "focus", ""}));
  // In the order first asked; the hold itself and one callback for all that waited.
  EXPECT_EQ(after_create(), (std::vector<Request>{{"main", "navigate", page(flood_size - 1)},
                                                  {"main", "unminimize", ""},
                                                  {"main", "show", ""},
                                                  {"main", "focus", ""}}));
  EXPECT_LE(kit::fake::most_posted(), 2U);
}

TEST_F(WindowRequests, RequestsAfterTheLoopHasCaughtUpAreCarriedOutAgain) {
  from_worker([this] { (void)handle_->get_window(main_window_label)->navigate(page(1)); });
  ASSERT_TRUE(saw({"main", "navigate", page(1)}));
  from_worker([this] {
    (void)handle_->get_window(main_window_label)->navigate(page(1));
    focus_main_window(*handle_);
  });
  ASSERT_TRUE(saw({"main", "focus", ""}));
  EXPECT_EQ(after_create(), (std::vector<Request>{{"main", "navigate", page(1)},
                                                  {"main", "navigate", page(1)},
                                                  {"main", "unminimize", ""},
                                                  {"main", "show", ""},
                                                  {"main", "focus", ""}}));
}

}  // namespace
}  // namespace qel
