// The product's page behaves as an application in its window, not as a browser tab: browser
// keys reach the page and do nothing else, Back never leaves the backend's page, zoom by the
// keys is kept across a restart, and the context menu offers editing, copy and the link's
// address only. The page reports what it sees to its backend (tests/e2e/data/page_backend.mjs),
// which notes every request; the menu is read from the desktop's accessibility tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell_fixture.h"

namespace qel::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds page_timeout{30};
constexpr seconds report_timeout{10};
constexpr Rgb page_green{0x2e, 0x7d, 0x32};
// How long a menu that should not be there is looked for after the page's event.
constexpr int menu_looks = 3;
constexpr milliseconds menu_look_gap{300};
// The accessibility tree names the program by its application identifier.
constexpr const char* accessible_name = "ai.qel.desktop";

// Where the test page's elements are, in the window's coordinates (see the page's style).
struct Point {
  int x;
  int y;
};
constexpr Point in_field{100, 58};
constexpr Point on_link{80, 135};
constexpr Point on_words{70, 215};
constexpr Point on_own_menu{120, 360};
constexpr Point on_nothing{900, 600};

class PageBehaviour : public ShellTest {
 protected:
  void start() {
    const auto shown = reports("pageshow=/");
    shell_.emplace(start_shell_with_backend(read_file(PAGE_BACKEND)));
    const auto id = find_window(main_window_title, window_timeout);
    ASSERT_TRUE(id) << shell_log();
    window_ = *id;
    ASSERT_TRUE(eventually([&] { return reports("pageshow=/") > shown; }, page_timeout))
        << events() << shell_log();
  }

  void stop() {
    run("wmctrl -c '" + main_window_title + "'");
    const auto status = shell_->wait_for(exit_timeout);
    ASSERT_TRUE(status && status->code == 0) << shell_log();
    shell_.reset();
  }

  [[nodiscard]] std::string events() const {
    return read_file(home() / "data" / "ai.qel.desktop" / "events");
  }
  [[nodiscard]] std::vector<std::string> event_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(events());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  [[nodiscard]] long count(std::string_view line) const {
    const auto lines = event_lines();
    return std::ranges::count(lines, std::string(line));
  }
  // The page's reports that begin with `what` ("key=F5", "pageshow=/").
  [[nodiscard]] long reports(const std::string& what) const {
    const std::string line = "report " + what;
    return std::ranges::count_if(event_lines(), [&](const std::string& seen) {
      return seen == line || seen.starts_with(line + " ");
    });
  }
  // Waits for such a report.
  [[nodiscard]] bool reported(const std::string& what, milliseconds timeout = report_timeout) {
    return eventually([&] { return reports(what) > 0; }, timeout);
  }

  // Presses `key` (an xdotool key name) and waits for the page to report it as `seen`.
  void press_seen(const std::string& key, const std::string& seen) {
    const auto before = count("report key=" + seen);
    press_key_in(window_, key);
    EXPECT_TRUE(eventually([&] { return count("report key=" + seen) > before; }, report_timeout))
        << key << " did not reach the page\n"
        << events() << shell_log();
  }

  // The page is still there and answers: a key pressed now reaches it. Two in a row, so that a
  // navigation that a step before started has had its turn.
  void expect_page_answers() {
    press_seen("F2", "F2");
    press_seen("F2", "F2");
    ASSERT_TRUE(shell_->running()) << shell_log();
    Image shot;
    EXPECT_TRUE(eventually(
        [&] {
          shot = screenshot(window_, artifact_dir() / "page-behaviour.png");
          return shot.count_near(page_green, 8) > shot.width * shot.height / 2;
        },
        seconds(5), milliseconds(250)))
        << "the backend's page is not shown";
  }

  void click(Point at, int button) {
    run("xdotool windowactivate " + window_ + " 2>/dev/null; xdotool mousemove --window " +
        window_ + " " + std::to_string(at.x) + " " + std::to_string(at.y) + " click " +
        std::to_string(button));
  }

  // The items of the context menu shown now (none when no menu is shown).
  static std::vector<std::string> menu_items() {
    const auto out = run(std::string(READ_MENU) + " " + accessible_name).output;
    std::vector<std::string> items;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) items.push_back(line);
    }
    return items;
  }
  // Right-clicks at `at` and reads the menu once it has settled (the same twice in a row).
  std::vector<std::string> menu_at(Point at) {
    click(at, 3);
    std::vector<std::string> items;
    std::vector<std::string> last{"none yet"};
    (void)eventually(
        [&] {
          items = menu_items();
          const bool settled = !items.empty() && items == last;
          last = items;
          return settled;
        },
        seconds(5), milliseconds(300));
    press_key_in(window_, "Escape");
    (void)eventually([&] { return menu_items().empty(); }, seconds(5));
    return items;
  }

  // No menu shows for a while after the page has had its contextmenu event.
  static void expect_no_menu() {
    for (int look = 0; look < menu_looks; ++look) {
      EXPECT_EQ(menu_items(), std::vector<std::string>{}) << "look " << look;
      std::this_thread::sleep_for(menu_look_gap);
    }
  }

  std::optional<Process> shell_;
  std::string window_;
};

TEST_F(PageBehaviour, BrowserKeysReachThePageAndDoNothingElse) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Press {
    const char* key;   // as xdotool names it
    const char* seen;  // as the page reports it: modifiers, then KeyboardEvent.key
  };
  const std::vector<Press> presses = {
      {"F5", "F5"},                      // reload
      {"ctrl+r", "ctrl+r"},              // reload
      {"ctrl+p", "ctrl+p"},              // print
      {"ctrl+f", "ctrl+f"},              // find
      {"ctrl+s", "ctrl+s"},              // save
      {"ctrl+u", "ctrl+u"},              // view source
      {"F7", "F7"},                      // caret browsing
      {"alt+Left", "alt+ArrowLeft"},     // back
      {"alt+Right", "alt+ArrowRight"},   // forward
      {"ctrl+shift+i", "ctrl+shift+I"},  // the toolkit's inspector
      {"ctrl+shift+d", "ctrl+shift+D"},
  };
  for (const auto& press : presses) {
    press_seen(press.key, press.seen);
    ASSERT_TRUE(shell_->running()) << "after " << press.key << "\n" << shell_log();
  }
  ASSERT_NO_FATAL_FAILURE(expect_page_answers());
  EXPECT_EQ(count("GET /"), 1) << "the page was loaded again\n" << events();
  EXPECT_EQ(count("report pagehide=/"), 0) << events();
  // GTK's inspector is a window of the program's own, titled with its identifier.
  EXPECT_EQ(run("xdotool search --onlyvisible --class '^ai\\.qel\\.desktop$' 2>/dev/null").output,
            window_ + "\n")
      << "the program shows another window";
}

TEST_F(PageBehaviour, EditingKeysInAFieldKeepWorking) {
  ASSERT_NO_FATAL_FAILURE(start());
  click(in_field, 1);
  ASSERT_TRUE(reported("focus=field")) << events();
  press_key_in(window_, "ctrl+a");
  run("xdotool type --delay 50 abc");
  EXPECT_TRUE(reported("value=abc")) << "typing over the selection\n" << events();
  press_key_in(window_, "ctrl+a ctrl+x");
  EXPECT_TRUE(reported("value=")) << "cut\n" << events();
  press_key_in(window_, "ctrl+v ctrl+v");
  EXPECT_TRUE(reported("value=abcabc")) << "paste\n" << events();
  press_key_in(window_, "Tab");
  EXPECT_TRUE(reported("focus=link")) << "Tab\n" << events();
}

TEST_F(PageBehaviour, BackNeverLeavesTheBackendsPageWhileThePagesOwnHistoryWorks) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The page's own history: a route pushed and stepped back from.
  press_seen("F9", "F9");
  ASSERT_TRUE(reported("popstate=/")) << events();
  // With a route pushed, the browser's Back keys and the pointer's back button step nothing
  // back: the page gets them and may do so itself.
  press_seen("F8", "F8");
  press_seen("alt+Left", "alt+ArrowLeft");
  press_seen("XF86Back", "BrowserBack");  // a keyboard's own Back key
  const auto clicks = [&] {
    return std::ranges::count_if(
        event_lines(), [](const std::string& line) { return line.starts_with("report button="); });
  };
  const auto before = clicks();
  click(on_nothing, 8);
  EXPECT_TRUE(eventually([&] { return clicks() > before; }, report_timeout))
      << "the back button's click did not reach the page\n"
      << events();
  ASSERT_NO_FATAL_FAILURE(expect_page_answers());
  EXPECT_EQ(count("report popstate=/"), 1) << events();
  // The page steps back itself: to its first entry, and no further.
  press_seen("F10", "F10");
  EXPECT_TRUE(eventually([&] { return count("report popstate=/") == 2; }, report_timeout))
      << events();
  press_seen("F10", "F10");
  ASSERT_NO_FATAL_FAILURE(expect_page_answers());
  EXPECT_EQ(count("report pagehide=/"), 0) << "the page was left\n" << events();
  EXPECT_EQ(count("report pageshow=/ persisted=false width=1360"), 1) << events();
  EXPECT_EQ(count("GET /"), 1) << events();
}

TEST_F(PageBehaviour, ZoomByTheKeysIsKeptAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(reported("pageshow=/ persisted=false width=1360")) << events();
  // In CSS pixels the page's width shrinks as it is zoomed in: 1360 at 100 %, 1236 at 110 %,
  // 1088 at 125 %.
  press_key_in(window_, "ctrl+plus");
  ASSERT_TRUE(reported("width=1236")) << "Ctrl+plus did not zoom in\n" << events();
  press_key_in(window_, "ctrl+equal");
  ASSERT_TRUE(reported("width=1088")) << events();
  press_key_in(window_, "ctrl+minus");
  ASSERT_TRUE(eventually([&] { return count("report width=1236") == 2; }, report_timeout))
      << events();
  ASSERT_NO_FATAL_FAILURE(stop());

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(reported("pageshow=/ persisted=false width=1236")) << "the zoom was not kept\n"
                                                                 << events();
  // Ctrl with the wheel: a notch up zooms in a step, a notch down out again.
  const auto wheel = [&](int button) {
    run("xdotool windowactivate " + window_ + " 2>/dev/null; xdotool mousemove --window " +
        window_ + " 600 600 keydown ctrl click " + std::to_string(button) + " keyup ctrl");
  };
  wheel(4);
  EXPECT_TRUE(eventually([&] { return count("report width=1088") == 2; }, report_timeout))
      << "Ctrl with the wheel did not zoom in\n"
      << events();
  wheel(5);
  EXPECT_TRUE(eventually([&] { return count("report width=1236") == 3; }, report_timeout))
      << events();
  press_key_in(window_, "ctrl+0");
  EXPECT_TRUE(reported("width=1360")) << events();
}

TEST_F(PageBehaviour, ContextMenuOffersEditingCopyAndTheLinksAddressOnly) {
  ASSERT_NO_FATAL_FAILURE(start());
  using Items = std::vector<std::string>;
  EXPECT_EQ(menu_at(in_field), (Items{"Cut", "Copy", "Paste", "Delete", "Select All"}));
  EXPECT_EQ(menu_at(on_link), (Items{"Copy Link Location"}));
  click(on_words, 1);
  run("xdotool click --repeat 2 --delay 80 1");  // and a double click: the word is selected
  EXPECT_EQ(menu_at(on_words), (Items{"Copy"}));
  // Where the engine would offer only Back, Forward, Stop and Reload, no menu shows.
  click(on_nothing, 3);
  EXPECT_TRUE(reported("contextmenu=html")) << events();
  expect_no_menu();
  // A page that handles the event shows its own menu, and the engine's stays shut.
  click(on_own_menu, 3);
  EXPECT_TRUE(reported("contextmenu=own")) << events();
  expect_no_menu();
  EXPECT_EQ(count("GET /"), 1) << events();
}

}  // namespace
}  // namespace qel::test
