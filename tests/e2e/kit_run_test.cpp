// The window shell's run loop on a real display: set-up, run events in order, window requests
// from other threads, and the exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/kit.h"
#include "tests/support/desktop.h"

namespace {

// Records every run event it sees, under a name, into a shared journal.
class RecordingPlugin : public kit::Plugin {
 public:
  explicit RecordingPlugin(std::vector<std::string>& journal) : journal_(journal) {}
  std::string_view name() const override { return "recording"; }
  kit::Result<void> setup(const kit::AppHandle&) override {
    journal_.push_back("plugin:setup");
    return {};
  }
  void on_event(const kit::AppHandle&, const kit::RunEvent& event) override {
    if (event.kind == kit::RunEventKind::exit) journal_.push_back("plugin:exit");
  }

 private:
  std::vector<std::string>& journal_;
};

kit::Context test_context() {
  kit::Context context;
  context.identity = {"Kit Test", "0.0.1", "ai.qel.kit-test"};
  return context;
}

kit::WindowConfig test_window(const std::string& label) {
  kit::WindowConfig config;
  config.label = label;
  config.url = "about:blank";
  config.title = "kit test " + label;
  config.inner_size = {400, 300};
  return config;
}

struct Counter {
  std::atomic<int> value{0};
};

TEST(KitRun, ExitEventComesOnceAfterTheLastWindowClosesPluginsFirst) {
  std::vector<std::string> journal;
  kit::Builder builder;
  builder.plugin(std::make_unique<RecordingPlugin>(journal));
  builder.manage<Counter>();
  builder.setup([&](const kit::AppHandle& app) -> kit::Result<void> {
    journal.push_back("setup");
    auto window = app.create_window(test_window("one"));
    if (!window) return std::unexpected(window.error());
    // A second window with the same label is refused.
    EXPECT_EQ(app.create_window(test_window("one")).error().code, kit::Errc::window_exists);
    app.state<Counter>().value++;
    // Off the loop thread, lookups answer at once and requests are posted to the loop.
    std::thread([app] {
      EXPECT_FALSE(app.on_loop_thread());
      EXPECT_TRUE(app.get_window("one").has_value());
      EXPECT_FALSE(app.get_window("two").has_value());
      EXPECT_TRUE(app.get_window("one")->navigate("about:blank#posted").has_value());
      app.run_on_loop([app] {
        EXPECT_TRUE(app.on_loop_thread());
        app.state<Counter>().value++;
      });
    }).join();
    return {};
  });
  auto app = builder.build(test_context());
  ASSERT_TRUE(app.has_value()) << app.error().message;
  EXPECT_EQ(app->handle().state<Counter>().value, 0);
  const kit::AppHandle handle = app->handle();

  std::vector<kit::RunEventKind> events;
  std::thread closer;
  const int status = app->run_and_return([&](const kit::AppHandle& h, const kit::RunEvent& e) {
    events.push_back(e.kind);
    if (e.kind == kit::RunEventKind::ready) {
      // Close the window the way a user does, once the loop runs.
      closer = std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)std::system("wmctrl -c 'kit test one'");
      });
    }
    if (e.kind == kit::RunEventKind::exit) {
      journal.push_back("handler:exit");
      EXPECT_FALSE(h.get_window("one").has_value());
    }
  });
  closer.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(handle.state<Counter>().value, 2);  // once in set-up, once posted
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), kit::RunEventKind::ready);
  EXPECT_EQ(events.back(), kit::RunEventKind::exit);
  EXPECT_EQ(std::count(events.begin(), events.end(), kit::RunEventKind::exit), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), kit::RunEventKind::exit_requested), 1);
  const std::vector<std::string> expected{"plugin:setup", "setup", "plugin:exit", "handler:exit"};
  EXPECT_EQ(journal, expected);
}

TEST(KitRunDeathTest, AFailingSetupStepEndsWithStatus101AndAReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Its standard error is no terminal here, so the report also comes in a dialog, which a user
  // closes with Return. The threadsafe style runs this body again in the child up to the
  // statement, so the child has a user of its own: whichever of the two finds the dialog first
  // closes it and marks the file named here, which the child learns through the environment.
  static constexpr const char* mark_variable = "QEL_TEST_DIALOG_MARK";
  if (std::getenv(mark_variable) == nullptr) {
    const auto name =
        std::filesystem::temp_directory_path() / ("qel-dialog-closed-" + std::to_string(getpid()));
    ASSERT_EQ(setenv(mark_variable, name.c_str(), 1), 0);
  }
  const std::filesystem::path mark = std::getenv(mark_variable);
  std::atomic<bool> closed{false};
  std::jthread user([&closed, &mark](const std::stop_token& stop) {
    while (!stop.stop_requested() && !closed) {
      if (const auto dialog = qel::test::find_dialog("Kit Test", std::chrono::milliseconds(200))) {
        qel::test::press_key_in(*dialog, "Return");
        std::ofstream(mark) << "closed\n";
        closed = true;
      }
    }
  });
  EXPECT_EXIT(
      {
        kit::Builder builder;
        builder.setup([](const kit::AppHandle&) -> kit::Result<void> {
          return kit::fail(kit::Errc::spawn_failed, "no node beside the executable");
        });
        auto app = builder.build(test_context());
        if (!app) std::exit(3);
        app->run([](const kit::AppHandle&, const kit::RunEvent&) {});
      },
      testing::ExitedWithCode(101), "set-up failed: no node beside the executable");
  user.request_stop();
  user.join();
  EXPECT_TRUE(std::filesystem::exists(mark)) << "no dialog showed the failure";
  std::filesystem::remove(mark);
  unsetenv(mark_variable);
}

class FailingPlugin : public kit::Plugin {
 public:
  std::string_view name() const override { return "failing"; }
  kit::Result<void> setup(const kit::AppHandle&) override {
    return kit::fail(kit::Errc::io_failed, "cannot reach the guard");
  }
};

TEST(KitBuild, AFailingPluginFailsTheBuildWithItsReason) {
  kit::Builder builder;
  builder.plugin(std::make_unique<FailingPlugin>());
  const auto app = builder.build(test_context());
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().code, kit::Errc::build_failed);
  EXPECT_EQ(app.error().message, "plugin failing failed to set up: cannot reach the guard");
}

}  // namespace
