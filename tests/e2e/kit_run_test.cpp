// The window shell's run loop on a real display: set-up, run events in order, window requests
// from other threads, and the exit statuses.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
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

// A fatal error that a library reports through GLib's log, on the loop thread or on another one,
// ends the run as an exit does (exit_requested, then exit, each once, written to a journal file
// the child names in the environment), then reports the library's message as a failed set-up
// step is reported, and ends with status 101, rather than the process dying on the spot.
struct FatalCase {
  const char* name;
  bool on_loop_thread;
};

void PrintTo(const FatalCase& c, std::ostream* os) {
  *os << c.name;
}

class KitRunFatalDeathTest : public testing::TestWithParam<FatalCase> {};

TEST_P(KitRunFatalDeathTest, ALibrarysFatalErrorEndsTheRunAsAnExitDoesThenReports) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // As above: whichever process finds the dialog first closes it and leaves the mark, before it
  // presses the key: the child ends at once when the dialog closes.
  static constexpr const char* mark_variable = "QEL_TEST_DIALOG_MARK";
  static constexpr const char* journal_variable = "QEL_TEST_EXIT_JOURNAL";
  if (std::getenv(mark_variable) == nullptr) {
    const auto stem = std::filesystem::temp_directory_path() /
                      ("qel-fatal-" + std::to_string(getpid()) + "-" + GetParam().name);
    ASSERT_EQ(setenv(mark_variable, (stem.string() + ".closed").c_str(), 1), 0);
    ASSERT_EQ(setenv(journal_variable, (stem.string() + ".journal").c_str(), 1), 0);
  }
  const std::filesystem::path mark = std::getenv(mark_variable);
  const std::filesystem::path journal = std::getenv(journal_variable);
  std::atomic<bool> closed{false};
  std::jthread user([&closed, &mark](const std::stop_token& stop) {
    while (!stop.stop_requested() && !closed) {
      if (const auto dialog = qel::test::find_dialog("Kit Test", std::chrono::milliseconds(200))) {
        std::ofstream(mark) << "closed\n";
        qel::test::press_key_in(*dialog, "Return");
        closed = true;
      }
    }
  });
  const bool on_loop = GetParam().on_loop_thread;
  EXPECT_EXIT(
      {
        kit::Builder builder;
        builder.setup([](const kit::AppHandle& app) -> kit::Result<void> {
          auto window = app.create_window(test_window("one"));
          if (!window) return std::unexpected(window.error());
          return {};
        });
        auto app = builder.build(test_context());
        if (!app) std::exit(3);
        app->run([&](const kit::AppHandle&, const kit::RunEvent& e) {
          if (e.kind == kit::RunEventKind::exit_requested) {
            std::ofstream(journal, std::ios::app) << "exit_requested\n";
          }
          if (e.kind == kit::RunEventKind::exit) std::ofstream(journal, std::ios::app) << "exit\n";
          if (e.kind != kit::RunEventKind::ready) return;
          if (on_loop) g_error("the engine broke on the loop");
          std::thread([] { g_error("the engine broke on a worker"); }).detach();
        });
      },
      testing::ExitedWithCode(101),
      on_loop ? "set-up failed: .*the engine broke on the loop"
              : "set-up failed: .*the engine broke on a worker");
  user.request_stop();
  user.join();
  EXPECT_TRUE(std::filesystem::exists(mark)) << "no dialog showed the failure";
  std::ifstream read(journal);
  const std::string written((std::istreambuf_iterator<char>(read)), {});
  EXPECT_EQ(written, "exit_requested\nexit\n");
  std::filesystem::remove(mark);
  std::filesystem::remove(journal);
  unsetenv(mark_variable);
  unsetenv(journal_variable);
}

INSTANTIATE_TEST_SUITE_P(Threads, KitRunFatalDeathTest,
                         testing::Values(FatalCase{"loop_thread", true},
                                         FatalCase{"worker_thread", false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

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
