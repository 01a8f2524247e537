// The real program in a real window: what the window manager and the screen show.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "shell_fixture.h"

namespace qel::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class MainWindow : public ShellTest {
 protected:
  // The program started from a folder of its own without the runtime beside it: its start-up
  // fails after it has opened its display.
  Process start_without_runtime() {
    namespace fs = std::filesystem;
    const fs::path built(QEL_EXE);
    const fs::path bare = home() / "bare";
    fs::create_directories(bare);
    fs::copy_file(built, bare / built.filename());
    return start_program(bare / built.filename(), {});
  }
};

TEST_F(MainWindow, HasTheTitleSizeMinimumAndIcon) {
  auto shell = start_shell();
  const auto id = find_window(main_window_title, window_timeout);
  ASSERT_TRUE(id) << shell_log();

  const Geometry g = geometry(*id);
  EXPECT_EQ(g.width, 1360);
  EXPECT_EQ(g.height, 880);
  EXPECT_NE(xprop(*id, "_NET_WM_NAME").find("\"QEL AI\""), std::string::npos);
  // GTK publishes the size hints once it has laid out the window's content, which on a slow
  // (instrumented) build can be a frame after the window is mapped.
  std::string hints;
  EXPECT_TRUE(eventually(
      [&] {
        hints = xprop(*id, "WM_NORMAL_HINTS");
        return hints.find("program specified minimum size: 960 by 640") != std::string::npos;
      },
      seconds(5)))
      << hints;
  EXPECT_NE(xprop(*id, "_NET_WM_ICON").find("Icon ("), std::string::npos);
  EXPECT_EQ(active_window(), *id);

  // Never smaller than the minimum, however small the window is asked to be.
  run("xdotool windowsize " + *id + " 400 300");
  std::this_thread::sleep_for(milliseconds(500));
  const Geometry small = geometry(*id);
  EXPECT_EQ(small.width, 960);
  EXPECT_EQ(small.height, 640);

  // and it can grow.
  run("xdotool windowsize " + *id + " 1500 950");
  EXPECT_TRUE(eventually([&] { return geometry(*id).width == 1500; }, seconds(5)));
}

// Started from the desktop (standard error is no terminal) without the runtime beside it: the
// failure also comes in a dialog with the same text, and closing it ends the program with 101.
TEST_F(MainWindow, AStartUpFailureWithoutATerminalIsShownInADialog) {
  auto shell = start_without_runtime();

  const auto dialog = find_dialog(main_window_title, window_timeout);
  ASSERT_TRUE(dialog) << shell_log();
  const std::string line = shell_log();
  EXPECT_NE(line.find("set-up failed: "), std::string::npos) << line;
  // A dialog with something in it: its text and its button on the window's background.
  const Image shot = screenshot(*dialog, artifact_dir() / "startup-failure.png");
  const Rgb background = shot.at(shot.width / 2, 2);
  EXPECT_LT(shot.count_near(background, 8), shot.width * shot.height * 97 / 100);
  EXPECT_TRUE(shell.running()) << "the program did not wait for the user";
  // The window goes as the dialog comes; on a busy desktop the window manager may still list
  // it for a moment.
  std::size_t shown = 0;
  EXPECT_TRUE(eventually(
      [&] {
        shown = find_windows(main_window_title).size();
        return shown == 1;
      },
      seconds(5)))
      << "a window stayed beside the dialog: " << shown << " windows titled " << main_window_title;

  press_key_in(*dialog, "Return");
  const auto status = shell.wait_for(exit_timeout);
  ASSERT_TRUE(status) << "closing the dialog did not end the program";
  EXPECT_EQ(status->code, 101);
  EXPECT_EQ(shell_log(), line) << "the report came more than once";
}

// The signals that end the running program end it as well while the start-up failure's dialog
// waits for the user: within a second, and by that signal. (A logout must not wait for a click.)
class StartUpFailureDialog : public MainWindow, public ::testing::WithParamInterface<int> {};

TEST_P(StartUpFailureDialog, EndsOnASignalByThatSignal) {
  auto shell = start_without_runtime();
  const auto dialog = find_dialog(main_window_title, window_timeout);
  ASSERT_TRUE(dialog) << shell_log();
  ASSERT_TRUE(shell.running());

  ASSERT_EQ(::kill(shell.pid(), GetParam()), 0);
  const auto status = shell.wait_for(seconds(1));
  ASSERT_TRUE(status) << "the dialog outlived the signal by a second";
  EXPECT_EQ(status->signal, std::optional<int>(GetParam())) << shell_log();
  EXPECT_TRUE(find_windows(main_window_title).empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, StartUpFailureDialog, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const auto& test) {
                           switch (test.param) {
                             case SIGTERM:
                               return std::string("SIGTERM");
                             case SIGHUP:
                               return std::string("SIGHUP");
                             default:
                               return std::string("SIGINT");
                           }
                         });

// A backend that never reports ready keeps the window on the splash page.
constexpr std::string_view never_ready_backend = "process.stdin.resume();\n";

// The splash page once it has painted its emblem; the screenshot is kept as `name`.
Image painted_splash(const std::string& window, const std::string& name) {
  Image shot;
  EXPECT_TRUE(eventually(
      [&] {
        shot = screenshot(window, artifact_dir() / name);
        return shot.count_near(emblem_gold, 24) > 50;
      },
      seconds(20), milliseconds(250)))
      << "the emblem never appeared";
  return shot;
}

// Where the loading line runs on the splash page in `shot`: under the emblem, in the middle.
Geometry loading_line_band(const Image& shot) {
  const Geometry middle{shot.width / 2 - 160, shot.height / 2 - 120, 320, 240};
  int emblem_bottom = 0;
  for (int y = middle.y; y < middle.y + middle.height; ++y) {
    if (shot.count_near(emblem_gold, 24, Geometry{middle.x, y, middle.width, 1}) > 0) {
      emblem_bottom = y;
    }
  }
  return Geometry{shot.width / 2 - 80, emblem_bottom + 4, 160, 50};
}

// The gold highlight's mean x in `band` over a second and a half of screenshots, one for each
// screenshot that shows it.
std::vector<int> highlight_positions(const std::string& window, const Geometry& band) {
  std::vector<int> positions;
  for (int i = 0; i < 16; ++i) {
    const Image frame = screenshot(window, std::nullopt);
    int sum = 0;
    int count = 0;
    for (int y = band.y; y < band.y + band.height; ++y) {
      for (int x = band.x; x < band.x + band.width; ++x) {
        if (frame.count_near(highlight_gold, 30, Geometry{x, y, 1, 1}) > 0) {
          sum += x;
          ++count;
        }
      }
    }
    if (count > 0) positions.push_back(sum / count);
    std::this_thread::sleep_for(milliseconds(90));
  }
  return positions;
}

TEST_F(MainWindow, ShowsTheSplashPageWithItsMovingLoadingLine) {
  auto shell = start_shell_with_backend(never_ready_backend);
  const auto id = find_window(main_window_title, window_timeout);
  ASSERT_TRUE(id) << shell_log();
  const Image shot = painted_splash(*id, "splash.png");

  const int total = shot.width * shot.height;
  EXPECT_GT(shot.count_near(page_background, 6), total * 9 / 10) << "dark background";

  // The emblem and the brand name sit in the middle of the window.
  const Geometry middle{shot.width / 2 - 160, shot.height / 2 - 120, 320, 240};
  EXPECT_GT(shot.count_near(emblem_gold, 24, middle), 50);
  EXPECT_GT(shot.count_near(emblem_light_gold, 24, middle), 50);
  const Geometry right_of_emblem{shot.width / 2 - 10, shot.height / 2 - 60, 120, 80};
  EXPECT_GT(shot.count_near(brand_text, 12, right_of_emblem), 40) << "brand name";

  const Geometry line_band = loading_line_band(shot);
  EXPECT_GT(shot.count_near(line_track, 4, line_band), 60) << "loading line track";

  // The gold highlight sweeps along the track: catch it and see it move.
  const auto positions = highlight_positions(*id, line_band);
  ASSERT_FALSE(positions.empty()) << "no gold highlight on the loading line";
  const auto [lo, hi] = std::minmax_element(positions.begin(), positions.end());
  EXPECT_GT(*hi - *lo, 10) << "the highlight does not move";
}

// A desktop set to reduce motion (GTK's "gtk-enable-animations", which the page sees as
// prefers-reduced-motion): the loading line is there, its highlight stands still at the left.
TEST_F(MainWindow, TheLoadingLineStandsStillWhenTheDesktopAsksForLessMotion) {
  std::filesystem::create_directories(home() / "config" / "gtk-4.0");
  std::ofstream(home() / "config" / "gtk-4.0" / "settings.ini")
      << "[Settings]\ngtk-enable-animations=false\n";
  auto shell = start_shell_with_backend(never_ready_backend);
  const auto id = find_window(main_window_title, window_timeout);
  ASSERT_TRUE(id) << shell_log();
  const Image shot = painted_splash(*id, "splash-reduced-motion.png");
  const Geometry line_band = loading_line_band(shot);
  EXPECT_GT(shot.count_near(line_track, 4, line_band), 20) << "loading line track";

  const auto positions = highlight_positions(*id, line_band);
  ASSERT_EQ(positions.size(), 16U) << "the highlight is not always there";
  const auto [lo, hi] = std::minmax_element(positions.begin(), positions.end());
  EXPECT_LE(*hi - *lo, 1) << "the highlight moves";
  EXPECT_LT(*hi, line_band.x + line_band.width / 2) << "the highlight is not at the left";
}

// From the moment the window is mapped to the painted splash page, every frame on the screen
// is the page's background: never the toolkit's light window or an empty white web view.
// frame_watch reads the window back as fast as the X server hands it out.
TEST_F(MainWindow, EveryFrameFromMapToTheSplashPageIsThePagesBackground) {
  const auto kept = artifact_dir() / "first-stray-frame.ppm";
  std::filesystem::remove(kept);
  SpawnOptions watch_options;
  watch_options.output = home() / "frames.log";
  auto watch =
      Process::start({QEL_FRAME_WATCH, main_window_title, "30000", kept.string()}, watch_options);
  auto shell = start_shell_with_backend(never_ready_backend);
  const auto status = watch.wait_for(seconds(40));
  ASSERT_TRUE(status) << "the watcher did not end";
  const std::string frames = read_file(home() / "frames.log");
  EXPECT_EQ(status->code, 0) << "the splash page never settled:\n" << frames << shell_log();

  int seen = 0;
  std::istringstream lines(frames);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string word;
    int n = 0;
    long long ms = 0;
    int stray = 0;
    int emblem = 0;
    if (!(fields >> word >> n >> ms >> stray >> emblem) || word != "frame") continue;
    ++seen;
    EXPECT_EQ(stray, 0) << "frame " << n << ", " << ms << " ms after the window was mapped, has "
                        << stray << " pixels off the page's background (kept as " << kept << ")";
  }
  EXPECT_GT(seen, 0) << frames;
}

TEST_F(MainWindow, ClosingTheWindowEndsTheProgramWithStatus0) {
  auto shell = start_shell();
  ASSERT_TRUE(find_window(main_window_title, window_timeout)) << shell_log();
  run("wmctrl -c 'QEL AI'");
  const auto status = shell.wait_for(exit_timeout);
  ASSERT_TRUE(status) << "still running after the window was closed";
  EXPECT_EQ(status->code, 0) << shell_log();
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

TEST(Startup, WithoutADisplayTheProgramCannotStartAndSaysWhy) {
  TempDir home;
  const auto log = home.path() / "shell.log";
  SpawnOptions options;
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  options.env = {{"HOME", home.path().string()}};
  options.output = log;
  auto shell = Process::start({QEL_EXE}, options);
  const auto status = shell.wait_for(exit_timeout);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 101);
  EXPECT_EQ(read_file(log).rfind("QEL AI couldn't start: cannot open a display", 0), 0u)
      << read_file(log);
  EXPECT_TRUE(find_windows(main_window_title).empty());
}

}  // namespace
}  // namespace qel::test
