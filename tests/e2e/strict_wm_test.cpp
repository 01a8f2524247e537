// The real program on X11 under a window manager that prevents focus stealing: GNOME's, mutter
// (scripts/with-desktop with QEL_DESKTOP=mutter-x11). Openbox, where the other end-to-end tests
// run, grants every request for the focus; mutter grants it to a window only for a user's action
// newer than the focused window's last one, which a launcher passes on in its startup id
// (DESKTOP_STARTUP_ID, "..._TIME<the user's key or click>"). The person at the desktop and the
// launcher are desktop_user.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "desktop_user.h"
#include "shell_fixture.h"

namespace qel::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds settle_timeout{10};
// How long the window manager is given to act on a focus request it may refuse.
constexpr milliseconds refusal_settle{2'000};
constexpr std::string_view launcher_title = "Launcher";
constexpr const char* startup_id_variable = "DESKTOP_STARTUP_ID";
constexpr std::string_view strict_window_manager = "Mutter";

std::string trimmed(std::string text) {
  text.erase(text.find_last_not_of('\n') + 1);
  return text;
}

// The name the running window manager gives itself (_NET_WM_NAME of its check window).
std::string window_manager_name() {
  const auto check = trimmed(run("xprop -root _NET_SUPPORTING_WM_CHECK").output);
  const auto id = check.substr(check.find_last_of(' ') + 1);
  const auto name = trimmed(xprop(id, "_NET_WM_NAME"));
  const auto open = name.find('"');
  return open == std::string::npos ? name : name.substr(open + 1, name.rfind('"') - open - 1);
}

class StrictWindowManager : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(window_manager_name(), strict_window_manager)
        << "run under QEL_DESKTOP=mutter-x11 scripts/with-desktop";
    user_.emplace(home());
    ASSERT_TRUE(user_->ready()) << user_->log();
  }

  const DesktopUser& user() const { return *user_; }

 private:
  std::optional<DesktopUser> user_;
};

// With the program's window minimised and the launcher's in front with the focus, a later start
// given the launcher's startup id brings the window back and makes it the active one. Without an
// id the window manager decides (mutter refuses, as the note printed says); either way the later
// start ends with 0 and the program keeps its one window.
TEST_F(StrictWindowManager, ALaterStartWithTheLaunchersStartupIdBringsTheMinimisedWindowBack) {
  Process first = start_shell();
  const auto window = find_window(main_window_title, window_timeout);
  ASSERT_TRUE(window) << shell_log();
  // The user has typed in the program's window before: its last user time is older than the
  // launcher's, as on a desktop in use.
  ASSERT_TRUE(eventually([&] { return active_window() == *window; }, settle_timeout));
  run("xdotool key shift");
  user().send("show");
  const auto launcher = find_window(std::string(launcher_title), window_timeout);
  ASSERT_TRUE(launcher) << user().log();

  // The launcher in front with the focus and the user's latest key press, the program minimised.
  const auto launcher_in_front = [&] {
    run("xdotool windowactivate --sync " + *launcher);
    if (!is_minimized(*window)) run("xdotool windowminimize --sync " + *window);
    const bool ready = eventually(
        [&] { return is_minimized(*window) && active_window() == *launcher; }, settle_timeout);
    run("xdotool key shift");
    return ready;
  };

  ASSERT_TRUE(launcher_in_front());
  const auto without = start_later(QEL_EXE, startup_id_variable, "");
  ASSERT_TRUE(without.has_value()) << later_log();
  EXPECT_EQ(without->code, 0) << later_log();
  std::this_thread::sleep_for(refusal_settle);
  const bool restored = !is_minimized(*window);
  const bool activated = active_window() == *window;
  std::cout << "without a startup id, " << window_manager_name()
            << (restored ? " restored the window" : " left the window minimised") << " and "
            << (activated ? "gave" : "did not give") << " it the focus\n";
  RecordProperty("without_startup_id_restored", restored ? "yes" : "no");
  RecordProperty("without_startup_id_activated", activated ? "yes" : "no");
  EXPECT_EQ(find_windows(main_window_title).size(), 1u);

  ASSERT_TRUE(launcher_in_front());
  const std::string startup_id = user().activation_token();
  ASSERT_NE(startup_id.find("_TIME"), std::string::npos) << user().log();
  const auto with = start_later(QEL_EXE, startup_id_variable, startup_id);
  ASSERT_TRUE(with.has_value()) << later_log();
  EXPECT_EQ(with->code, 0) << later_log();
  EXPECT_TRUE(eventually([&] { return !is_minimized(*window); }, settle_timeout));
  EXPECT_TRUE(eventually([&] { return active_window() == *window; }, settle_timeout))
      << "active: " << active_window() << ", the program's window: " << *window;
  EXPECT_EQ(find_windows(main_window_title).size(), 1u);
  EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace qel::test
