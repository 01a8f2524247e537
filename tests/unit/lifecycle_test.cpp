// The run's lifecycle as both platforms' loops carry it out, with a platform reduced to what the
// lifecycle asks of it: a loop that ends, and windows that the test closes.
#include "kit/src/lifecycle.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/src/platform.h"
#include "kit/src/runtime.h"

namespace kit {
namespace {

std::string name_of(const RunEvent& event) {
  switch (event.kind) {
    case RunEventKind::ready:
      return "ready";
    case RunEventKind::exit_requested:
      return "exit_requested";
    case RunEventKind::exit:
      return "exit";
    case RunEventKind::window_event:
      return event.window_label + ":" + event.detail;
  }
  return "?";
}

// Sees every run event before the handler does, as plugins do.
class JournalPlugin : public Plugin {
 public:
  explicit JournalPlugin(std::vector<std::string>& journal) : journal_(journal) {}
  [[nodiscard]] std::string_view name() const override { return "journal"; }
  [[nodiscard]] Result<void> setup(const AppHandle& /*app*/) override { return {}; }
  void on_event(const AppHandle& /*app*/, const RunEvent& event) override {
    journal_.push_back("plugin " + name_of(event));
  }

 private:
  std::vector<std::string>& journal_;
};

// A platform's loop as the lifecycle sees it: each `quit` is recorded with its status.
class Run : public ::testing::Test {
 protected:
  Run() {
    runtime_->plugins.push_back(std::make_unique<JournalPlugin>(journal_));
    lifecycle_.begin(handler_);
  }

  void set_up_with(SetupStep step) { runtime_->setup = std::move(step); }
  [[nodiscard]] Runtime& runtime() { return *runtime_; }
  [[nodiscard]] Lifecycle& lifecycle() { return lifecycle_; }
  [[nodiscard]] const std::vector<std::string>& journal() const { return journal_; }
  [[nodiscard]] const std::vector<int>& quits() const { return quits_; }

 private:
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>();
  std::vector<std::string> journal_;
  std::vector<int> quits_;
  RunEventHandler handler_ = [this](const AppHandle& /*app*/, const RunEvent& event) {
    journal_.push_back(name_of(event));
  };
  Lifecycle lifecycle_{runtime_, [this](int status) { quits_.push_back(status); }};
};

TEST_F(Run, EndsWithTheExitOnceAfterItsRequestPluginsFirst) {
  set_up_with([](const AppHandle& /*app*/) -> Result<void> { return {}; });
  lifecycle().start();
  EXPECT_EQ(quits(), std::vector<int>{});
  // The last window goes; a signal that finds none and the window's own end both ask again.
  lifecycle().deliver(RunEvent{RunEventKind::window_event, "main", "destroyed"});
  lifecycle().request_exit();
  lifecycle().request_exit();
  EXPECT_TRUE(lifecycle().exiting());
  EXPECT_EQ(lifecycle().finish(), 0);
  EXPECT_EQ(lifecycle().finish(), 0);
  EXPECT_EQ(quits(), std::vector<int>{0});
  EXPECT_EQ(journal(), (std::vector<std::string>{"plugin ready", "ready", "plugin main:destroyed",
                                                 "main:destroyed", "plugin exit_requested",
                                                 "exit_requested", "plugin exit", "exit"}));
}

// The end of a Windows session: both events before the platform answers, and the loop's own
// end afterwards brings neither again.
TEST_F(Run, EndingNowDeliversBothEventsOnceBeforeTheLoopEnds) {
  lifecycle().start();
  lifecycle().end_now();
  EXPECT_EQ(quits(), std::vector<int>{0});
  const auto at_answer = journal();
  lifecycle().request_exit();  // the windows going as the loop ends
  lifecycle().end_now();       // a second session end
  EXPECT_EQ(lifecycle().finish(), 0);
  EXPECT_EQ(at_answer, (std::vector<std::string>{"plugin ready", "ready", "plugin exit_requested",
                                                 "exit_requested", "plugin exit", "exit"}));
  EXPECT_EQ(journal(), at_answer);
}

// An exit asked for before the session ends still comes once; the exit follows it.
TEST_F(Run, ASessionEndAfterTheRequestBringsOnlyTheExit) {
  lifecycle().start();
  lifecycle().request_exit();
  lifecycle().end_now();
  EXPECT_EQ(lifecycle().finish(), 0);
  EXPECT_EQ(journal(), (std::vector<std::string>{"plugin ready", "ready", "plugin exit_requested",
                                                 "exit_requested", "plugin exit", "exit"}));
}

// However the set-up step fails, the loop ends with the set-up failure status, why is kept for
// the report, and no run event follows: not `ready`, nor an exit when its window then goes.
struct FailingSetUp {
  std::string_view name;
  SetupStep step;
  std::optional<std::string> kept;  // the reason kept for the report
};

void PrintTo(const FailingSetUp& c, std::ostream* out) {
  *out << c.name;
}

class FailedSetUp : public Run, public ::testing::WithParamInterface<FailingSetUp> {};

TEST_P(FailedSetUp, EndsTheLoopWithItsStatusAndNoEvent) {
  set_up_with(GetParam().step);
  lifecycle().start();
  EXPECT_EQ(quits(), std::vector<int>{platform::setup_failure_status});
  EXPECT_TRUE(lifecycle().exiting());
  lifecycle().request_exit();  // the window it made goes as the loop ends
  EXPECT_EQ(lifecycle().finish(), platform::setup_failure_status);
  EXPECT_EQ(quits(), std::vector<int>{platform::setup_failure_status});
  EXPECT_EQ(journal(), std::vector<std::string>{});
  const auto& kept = runtime().setup_failure;
  EXPECT_EQ(kept ? std::optional(kept->message) : std::nullopt, GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FailedSetUp,
    ::testing::Values(FailingSetUp{"returns_an_error",
                                   [](const AppHandle& /*app*/) -> Result<void> {
                                     return fail(Errc::spawn_failed, "cannot start node");
                                   },
                                   "cannot start node"},
                      FailingSetUp{"throws_an_exception",
                                   [](const AppHandle& /*app*/) -> Result<void> {
                                     throw std::runtime_error("out of luck");
                                   },
                                   "out of luck"},
                      FailingSetUp{"throws_something_else",
                                   [](const AppHandle& /*app*/) -> Result<void> { throw 7; },
                                   std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kit
