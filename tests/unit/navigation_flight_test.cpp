// The program's navigations of a window go one at a time, the latest request waiting behind the
// one in flight; after the renderer ended, the window goes where the program sent it last when
// that had not committed.
#include "kit/core/navigation_flight.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kit::core {
namespace {

enum class Step : std::uint8_t { ask, started, committed, failed, give_up, renderer_ended };

struct Event {
  Step step;
  std::string url;                   // for ask
  std::optional<std::string> loads;  // what the flight says to load now (or, after the
                                     // renderer ended, where to go)
};

struct Case {
  const char* name;
  std::vector<Event> events;
};

std::optional<std::string> apply(NavigationFlight& flight, const Event& event) {
  switch (event.step) {
    case Step::ask:
      return flight.ask(event.url);
    case Step::started:
      (void)flight.load_started();
      return std::nullopt;
    case Step::committed:
      return flight.load_ended(true);
    case Step::failed:
      return flight.load_ended(false);
    case Step::give_up:
      return flight.give_up();
    case Step::renderer_ended:
      return flight.renderer_ended();
  }
  return std::nullopt;
}

void PrintTo(const Case& flight_case, std::ostream* out) {
  *out << flight_case.name;
}

class NavigationFlightCases : public testing::TestWithParam<Case> {};

TEST_P(NavigationFlightCases, LoadsWhatItSaysWhenItSaysIt) {
  NavigationFlight flight;
  std::size_t i = 0;
  for (const auto& event : GetParam().events) {
    EXPECT_EQ(apply(flight, event), event.loads) << "event " << i;
    ++i;
  }
}

using std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Events, NavigationFlightCases,
    testing::Values(
        Case{"AnIdleWindowLoadsAtOnce",
             {{Step::ask, "a", "a"},
              {Step::started, "", nullopt},
              {Step::committed, "", nullopt},
              {Step::ask, "b", "b"}}},
        Case{"TheLatestOfManyWaitsAndGoesWhenTheLoadCommits",
             {{Step::ask, "a", "a"},
              {Step::ask, "b", nullopt},
              {Step::ask, "c", nullopt},
              {Step::ask, "c", nullopt},
              {Step::started, "", nullopt},
              {Step::committed, "", "c"},
              {Step::started, "", nullopt},
              {Step::committed, "", nullopt}}},
        Case{"AFailedLoadLetsTheWaitingOneGo",
             {{Step::ask, "a", "a"},
              {Step::ask, "b", nullopt},
              {Step::started, "", nullopt},
              {Step::failed, "", "b"}}},
        // The end of the load that was replaced comes before the new load has started.
        Case{"EndsBeforeTheLoadStartedAreTheOldLoads",
             {{Step::ask, "a", "a"},
              {Step::ask, "b", nullopt},
              {Step::committed, "", nullopt},
              {Step::failed, "", nullopt},
              {Step::started, "", nullopt},
              {Step::committed, "", "b"}}},
        Case{"ALoadTheEngineNeverReportsOnIsGivenUp",
             {{Step::ask, "a", "a"},
              {Step::ask, "b", nullopt},
              {Step::give_up, "", "b"},
              {Step::give_up, "", nullopt},
              {Step::give_up, "", nullopt},
              {Step::ask, "c", "c"}}},
        Case{"NothingToGiveUpWhenIdle", {{Step::give_up, "", nullopt}, {Step::ask, "a", "a"}}},
        Case{"TheRendererEndsBeforeTheSentAddressCommitted",
             {{Step::ask, "splash", "splash"},
              {Step::started, "", nullopt},
              {Step::committed, "", nullopt},
              {Step::ask, "ready", "ready"},
              {Step::started, "", nullopt},
              {Step::renderer_ended, "", "ready"},
              {Step::ask, "ready", "ready"}}},
        Case{"TheRendererEndsWithAnAddressWaiting",
             {{Step::ask, "a", "a"},
              {Step::ask, "b", nullopt},
              {Step::renderer_ended, "", "b"},
              {Step::ask, "b", "b"}}},
        Case{"AfterACommitTheRendererEndLeavesThePageShown",
             {{Step::ask, "a", "a"},
              {Step::started, "", nullopt},
              {Step::committed, "", nullopt},
              {Step::renderer_ended, "", nullopt}}},
        // A load that failed never showed: the window goes back to what the program asked for.
        Case{"AFailedLoadIsStillWhereTheProgramSentTheWindow",
             {{Step::ask, "a", "a"},
              {Step::started, "", nullopt},
              {Step::failed, "", nullopt},
              {Step::renderer_ended, "", "a"}}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace kit::core
