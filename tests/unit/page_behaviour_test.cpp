// The page's behaviour table: which history steps run, what each key chord does, how zoom steps
// and is kept, and which context menu items stay.
#include "kit/core/page_behaviour.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit::core {
namespace {

constexpr ShellOrigin linux_shell{"qel", "localhost"};
constexpr ShellOrigin windows_shell{"http", "qel.localhost"};

// One move through the history, judged by both of its ends. The views point at string literals,
// which outlive the table.
struct Step {
  ShellOrigin shell;
  std::string_view from;
  std::string_view to;
  bool allowed;
};

// One end that belongs to the shell, or that does not parse, is enough to refuse the step. That is
// why rows put such an address sometimes in from and sometimes in to.
TEST(PageBehaviour, HistoryNeverStepsOntoOrOffTheShellsPages) {
  const std::vector<Step> steps = {
      // Back from the backend's first page would show the splash again.
      {linux_shell, "http://127.0.0.1:4000/", "qel://localhost/index.html", false},
      {windows_shell, "http://127.0.0.1:4000/", "http://qel.localhost/index.html", false},
      // Forward from the stopped page would show the dead backend's page.
      {linux_shell, "qel://localhost/index.html#stopped", "http://127.0.0.1:4000/", false},
      {windows_shell, "http://qel.localhost/index.html#stopped", "http://127.0.0.1:4000/a", false},
      // The page's own history among its pages.
      {linux_shell, "http://127.0.0.1:4000/b", "http://127.0.0.1:4000/a", true},
      {windows_shell, "http://localhost:4000/#/settings", "http://localhost:4000/#/", true},
      // The other system's shell host is an ordinary address here.
      {linux_shell, "http://127.0.0.1:4000/", "http://qel.localhost/index.html", true},
      // The host is compared with its port, and after the URL's own normalisation.
      {windows_shell, "http://127.0.0.1:4000/", "http://QEL.localhost/", false},
      {windows_shell, "http://127.0.0.1:4000/", "http://qel.localhost:8080/", true},
      // What does not parse is taken for the shell's.
      {linux_shell, "http://127.0.0.1:4000/", "http://[::1/", false},
      {linux_shell, "", "http://127.0.0.1:4000/", false},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(history_step_allowed(step.from, step.to, step.shell), step.allowed)
        << step.from << " -> " << step.to;
  }
}

// A chord is written as key, character, modifiers, and parts left out keep their defaults. Named
// keys carry no character, hence the 0 wherever modifiers follow one.
struct Press {
  KeyChord chord;
  KeyUse use;
};

// Modifiers have to fit the command and are not just looked for: Ctrl+0 resets the zoom while
// Ctrl+Shift+0 stays with the engine, and "=" zooms with Ctrl or Ctrl+Shift but not with Ctrl+Alt.
// Rows that differ in one modifier guard these borders.
TEST(PageBehaviour, KeysOfBrowserCommandsGoToThePageAlone) {
  const std::vector<Press> presses = {
      {{Key::f5}, KeyUse::page_only},
      {{Key::character, U'r', ctrl}, KeyUse::page_only},
      {{Key::character, U'R', ctrl | shift}, KeyUse::page_only},  // reported upper-case
      {{Key::character, U'p', ctrl}, KeyUse::page_only},
      {{Key::character, U'f', ctrl}, KeyUse::page_only},
      {{Key::character, U's', ctrl}, KeyUse::page_only},
      {{Key::character, U'u', ctrl}, KeyUse::page_only},
      {{Key::f7}, KeyUse::page_only},
      {{Key::left, 0, alt}, KeyUse::page_only},
      {{Key::right, 0, alt}, KeyUse::page_only},
      {{Key::browser_back}, KeyUse::page_only},
      {{Key::f12}, KeyUse::page_only},
      {{Key::character, U'I', ctrl | shift}, KeyUse::page_only},
      {{Key::character, U'd', ctrl | shift}, KeyUse::page_only},
      // Editing and moving keep the engine's handling.
      {{Key::character, U'c', ctrl}, KeyUse::engine},
      {{Key::character, U'x', ctrl}, KeyUse::engine},
      {{Key::character, U'v', ctrl}, KeyUse::engine},
      {{Key::character, U'a', ctrl}, KeyUse::engine},
      {{Key::character, U'z', ctrl}, KeyUse::engine},
      {{Key::character, U'z', ctrl | shift}, KeyUse::engine},
      {{Key::character, U'y', ctrl}, KeyUse::engine},
      {{Key::character, U'\t'}, KeyUse::engine},
      {{Key::left}, KeyUse::engine},
      {{Key::left, 0, shift}, KeyUse::engine},
      {{Key::left, 0, ctrl}, KeyUse::engine},
      {{Key::home}, KeyUse::engine},
      {{Key::character, U'r'}, KeyUse::engine},  // typing
      {{Key::character, U'r', alt}, KeyUse::engine},
      {{Key::character, U'd', ctrl}, KeyUse::engine},  // only with Shift is it the inspector's
      // Zoom, with or without the Shift that "+" needs, from the keypad too.
      {{Key::character, U'=', ctrl}, KeyUse::zoom_in},
      {{Key::character, U'=', ctrl | shift}, KeyUse::zoom_in},
      {{Key::character, U'+', ctrl}, KeyUse::zoom_in},
      {{Key::keypad_add, 0, ctrl}, KeyUse::zoom_in},
      {{Key::character, U'-', ctrl}, KeyUse::zoom_out},
      {{Key::keypad_subtract, 0, ctrl}, KeyUse::zoom_out},
      {{Key::character, U'0', ctrl}, KeyUse::zoom_reset},
      {{Key::keypad_0, 0, ctrl}, KeyUse::zoom_reset},
      {{Key::character, U'0', ctrl | shift}, KeyUse::engine},
      {{Key::character, U'=', ctrl | alt}, KeyUse::engine},
      {{Key::character, U'='}, KeyUse::engine},
      {{Key::keypad_add}, KeyUse::engine},
  };
  for (const auto& press : presses) {
    // The casts make the values printable: a scoped enum has no stream output of its own, and
    // C++20 deletes the output of a char32_t to a narrow stream.
    EXPECT_EQ(key_use(press.chord), press.use)
        << "key " << static_cast<int>(press.chord.key) << " character "
        << static_cast<std::uint32_t>(press.chord.character) << " modifiers "
        << static_cast<int>(press.chord.modifiers);
  }
  // This goes through the header's own list, so a chord added there is checked without a new row
  // above. It also fails if key_use takes a listed chord for zoom or leaves it to the engine.
  for (const auto& known : browser_chords) {
    EXPECT_EQ(key_use(known.chord), KeyUse::page_only) << known.command;
  }
}

struct ZoomMove {
  int from;
  KeyUse use;
  int to;
};

// The starting level need not be a step. Zooming in goes to the nearest step above and zooming out
// to the nearest below, so 105 becomes 110 or 100, and 20 is lifted straight to 50. A use that is
// no zoom command leaves the level as it is.
TEST(PageBehaviour, ZoomMovesThroughItsStepsAndStopsAtTheEnds) {
  const std::vector<ZoomMove> moves = {
      {100, KeyUse::zoom_in, 110},   {100, KeyUse::zoom_out, 90},  {110, KeyUse::zoom_out, 100},
      {300, KeyUse::zoom_in, 300},   {50, KeyUse::zoom_out, 50},   {250, KeyUse::zoom_reset, 100},
      {105, KeyUse::zoom_in, 110},   {105, KeyUse::zoom_out, 100},  // between steps
      {20, KeyUse::zoom_in, 50},     {900, KeyUse::zoom_out, 300},  // beyond the ends
      {125, KeyUse::page_only, 125},
  };
  for (const auto& move : moves) {
    EXPECT_EQ(next_zoom(move.from, move.use), move.to)
        << move.from << " by " << static_cast<int>(move.use);
  }
}

TEST(PageBehaviour, WheelZoomsOneStepPerNotchWhateverItsSpeed) {
  // One object serves the whole test and keeps the unfinished part of a notch between calls, so
  // the order of the calls below matters.
  WheelZoom wheel;
  EXPECT_EQ(wheel.scrolled(-1.0), KeyUse::zoom_in);
  EXPECT_EQ(wheel.scrolled(1.0), KeyUse::zoom_out);
  EXPECT_EQ(wheel.scrolled(-6.0), KeyUse::zoom_in);  // a flick is one step
  // A touchpad's fractions add up, and turning back starts afresh.
  EXPECT_EQ(wheel.scrolled(0.4), std::nullopt);
  // The sum is now 0.8, still short of a whole notch.
  EXPECT_EQ(wheel.scrolled(0.4), std::nullopt);
  // The change of direction drops the 0.8 and leaves -0.9. Had it been kept, the sum would be -0.1
  // here and the next call would reach only -0.3, giving no step.
  EXPECT_EQ(wheel.scrolled(-0.9), std::nullopt);
  // -0.9 and -0.2 make -1.1, which passes a notch.
  EXPECT_EQ(wheel.scrolled(-0.2), KeyUse::zoom_in);
  EXPECT_EQ(wheel.scrolled(0.0), std::nullopt);
  // Values that are not finite must not enter the sum: once NaN is added it stays NaN, and no
  // comparison with a notch would hold again.
  EXPECT_EQ(wheel.scrolled(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
  EXPECT_EQ(wheel.scrolled(std::numeric_limits<double>::infinity()), std::nullopt);
}

// Reading is strict: digits that spell one of the steps, with at most one newline after them. So
// 124 is refused for not being a step, 00000000125 for its form although its value is 125, and the
// twenty nines exceed even a 64-bit integer.
TEST(PageBehaviour, ZoomFileHoldsOneStep) {
  for (const int step : zoom_steps) {
    EXPECT_EQ(read_zoom_file_text(zoom_file_text(step)), step);
  }
  struct Text {
    std::string_view text;
    std::optional<int> level;
  };
  const std::vector<Text> texts = {
      {"125", 125},
      {"125\n", 125},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"124\n", std::nullopt},
      {"+125", std::nullopt},
      {" 125", std::nullopt},
      {"125\n\n", std::nullopt},
      {"125x", std::nullopt},
      {"-50", std::nullopt},
      {"1.25", std::nullopt},
      {"00000000125", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& text : texts) {
    // The quotes make an empty text, a leading space or a trailing newline visible in the message.
    EXPECT_EQ(read_zoom_file_text(text.text), text.level) << '"' << text.text << '"';
  }
}

TEST(PageBehaviour, ContextMenuKeepsEditingCopyAndLinkAddressOnly) {
  const std::vector<MenuItem> kept = {
      MenuItem::cut,
      MenuItem::copy,
      MenuItem::paste,
      MenuItem::paste_as_plain_text,
      MenuItem::delete_selection,
      MenuItem::select_all,
      MenuItem::spelling_guess,
      MenuItem::copy_link_address,
  };
  // The walk counts through the underlying numbers, so it relies on cut being the first item,
  // other the last, and no gaps between them. A new item inside that range is expected to be
  // removed until it is added to kept.
  for (auto item = MenuItem::cut; item <= MenuItem::other;
       item = static_cast<MenuItem>(static_cast<int>(item) + 1)) {
    const bool expected = std::ranges::find(kept, item) != kept.end();
    EXPECT_EQ(menu_keeps(item), expected) << "item " << static_cast<int>(item);
  }
}

}  // namespace
}  // namespace kit::core
