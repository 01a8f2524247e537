// Test support: looking at windows on the test's X display the way a user would, with the X
// tools from Debian (xdotool, xwininfo, xprop, wmctrl, ImageMagick's import and convert).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qel::test {

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  [[nodiscard]] Rgb at(int x, int y) const;
  // Pixels in the rectangle whose colour is within `tolerance` of `colour` in every channel.
  [[nodiscard]] int count_near(Rgb colour, int tolerance, Geometry area) const;
  [[nodiscard]] int count_near(Rgb colour, int tolerance) const {
    return count_near(colour, tolerance, Geometry{0, 0, width, height});
  }
};

// True when an X display is reachable (the tests run under scripts/with-desktop).
bool have_display();

// The X id of the visible window with exactly this title, waiting up to `timeout`.
std::optional<std::string> find_window(const std::string& title, std::chrono::milliseconds timeout);
std::vector<std::string> find_windows(const std::string& title);
// The same for a dialog (a window the toolkit typed as a dialog or marked modal).
std::optional<std::string> find_dialog(const std::string& title, std::chrono::milliseconds timeout);
// What a user does at the keyboard: brings `window` to the front and presses `key` in it
// (an xdotool key name: "Return", "Escape").
void press_key_in(const std::string& window, const std::string& key);

Geometry geometry(const std::string& window);
std::string xprop(const std::string& window, const std::string& property);
std::string active_window();
bool is_minimized(const std::string& window);  // WM_STATE Iconic

// Captures the window's contents; keeps a PNG copy at `keep` when given.
Image screenshot(const std::string& window, const std::optional<std::filesystem::path>& keep);

// Where tests keep screenshots for people to look at.
std::filesystem::path artifact_dir();

}  // namespace qel::test
