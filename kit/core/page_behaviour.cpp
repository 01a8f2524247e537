/*
 * Holds the rules for shell pages, key chords, wheel zoom, menu items and the stored zoom level.
 * key_use and WheelZoom both produce a KeyUse, and next_zoom applies it to a percentage by moving
 * along zoom_steps. read_zoom_file_text accepts only percentages found in those steps.
 */
#include "kit/core/page_behaviour.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "kit/core/url.h"

namespace kit::core {

bool is_shell_page(std::string_view url, ShellOrigin shell) {
  const auto parsed = parse_url(url);
  // A URL that does not parse counts as a shell page, so history_step_allowed refuses a step from
  // or to it.
  if (!parsed) return true;
  return parsed->scheme() == shell.scheme && parsed->has_host() && parsed->host() == shell.host;
}

bool history_step_allowed(std::string_view from, std::string_view to, ShellOrigin shell) {
  return !is_shell_page(from, shell) && !is_shell_page(to, shell);
}

namespace {

constexpr bool same_chord(const KeyChord& a, const KeyChord& b) {
  if (a.key != b.key || a.modifiers != b.modifiers) return false;
  // The character matters only for Key::character; for other keys it is ignored.
  return a.key != Key::character || a.character == b.character;
}

// Upper-case ASCII letters as their lower-case ones: a platform may report either with Shift or
// Caps Lock held.
constexpr char32_t folded(char32_t c) {
  return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}

std::optional<KeyUse> zoom_chord(const KeyChord& chord) {
  // Ctrl alone, or with Shift: "+" is a shifted key on most layouts.
  const auto without_shift = static_cast<std::uint8_t>(chord.modifiers & ~shift);
  if (without_shift != ctrl) return std::nullopt;
  switch (chord.key) {
    case Key::keypad_add:
      return KeyUse::zoom_in;
    case Key::keypad_subtract:
      return KeyUse::zoom_out;
    case Key::keypad_0:
      return KeyUse::zoom_reset;
    case Key::character:
      break;
    default:
      return std::nullopt;
  }
  switch (chord.character) {
    case U'+':
    case U'=':
      return KeyUse::zoom_in;
    case U'-':
    case U'_':
      return KeyUse::zoom_out;
    case U'0':
      // Shift is refused here although the keypad zero above accepts it.
      return (chord.modifiers & shift) != 0 ? std::nullopt : std::optional(KeyUse::zoom_reset);
    default:
      return std::nullopt;
  }
}

}  // namespace

KeyUse key_use(KeyChord chord) {
  chord.character = folded(chord.character);
  // Zoom is tried first, so a chord that is also in browser_chords still zooms.
  if (const auto zoom = zoom_chord(chord)) return *zoom;
  const bool browser = std::ranges::any_of(
      browser_chords, [&](const BrowserChord& known) { return same_chord(known.chord, chord); });
  return browser ? KeyUse::page_only : KeyUse::engine;
}

int next_zoom(int percent, KeyUse use) {
  switch (use) {
    case KeyUse::zoom_in: {
      // Needs zoom_steps in ascending order. A percentage between two steps moves to its
      // neighbour: between steps of 100 and 110, 105 goes up to 110 and down to 100.
      const auto* it = std::ranges::upper_bound(zoom_steps, percent);
      return it != zoom_steps.end() ? *it : zoom_steps.back();
    }
    case KeyUse::zoom_out: {
      const auto* it = std::ranges::lower_bound(zoom_steps, percent);
      return it != zoom_steps.begin() ? *(it - 1) : zoom_steps.front();
    }
    case KeyUse::zoom_reset:
      return zoom_default;
    default:
      return percent;
  }
}

std::optional<KeyUse> WheelZoom::scrolled(double notches) {
  // NaN has to stop here: the comparison with 1.0 below is false for it, so it would count as a
  // full notch.
  if (!std::isfinite(notches) || notches == 0.0) return std::nullopt;
  // A change of direction drops the part notch gathered so far: 0.6 followed by -0.5 leaves -0.5,
  // not 0.1.
  if ((pending_ < 0.0) != (notches < 0.0)) pending_ = 0.0;
  pending_ += notches;
  // Part notches add up across calls: 0.4 and 0.4 return nothing, and a third 0.4 makes 1.2 and
  // zooms one step, with the extra 0.2 dropped.
  if (std::abs(pending_) < 1.0) return std::nullopt;
  const KeyUse use = pending_ < 0.0 ? KeyUse::zoom_in : KeyUse::zoom_out;
  pending_ = 0.0;  // a fast flick zooms one step, not many
  return use;
}

std::string zoom_file_text(int percent) {
  return std::to_string(percent) + "\n";
}

std::optional<int> read_zoom_file_text(std::string_view text) {
  if (text.size() > max_zoom_file_bytes) return std::nullopt;
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  int percent = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [stop, error] = std::from_chars(first, last, percent);
  // The number must use up the whole text, so "100%" or a second newline is refused.
  if (error != std::errc{} || stop != last) return std::nullopt;
  if (std::ranges::find(zoom_steps, percent) == zoom_steps.end()) return std::nullopt;
  return percent;
}

bool menu_keeps(MenuItem item) {
  switch (item) {
    case MenuItem::cut:
    case MenuItem::copy:
    case MenuItem::paste:
    case MenuItem::paste_as_plain_text:
    case MenuItem::delete_selection:
    case MenuItem::select_all:
    case MenuItem::spelling_guess:
    case MenuItem::copy_link_address:
      return true;
    default:
      return false;
  }
}

std::string leave_question(std::string_view product_name) {
  std::string question = "Leave ";
  question += product_name;
  question += '?';
  return question;
}

}  // namespace kit::core
