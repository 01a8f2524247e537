/*
 * Drives the X command-line tools through `run` and turns their text output into values. Windows
 * are passed around as the id text that xdotool prints, so a caller first gets an id from one of
 * the find functions and then hands it to the others. The waiting searches repeat `find_windows`
 * through `eventually`. A screenshot combines two sources: pixel bytes from ImageMagick and the
 * size that `geometry` reads from xwininfo.
 */
#include "desktop.h"

#include <cstdlib>
#include <regex>
#include <sstream>

#include "process.h"

namespace qel::test {

namespace {

// Makes one shell word of any text: a single quote closes the word, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Puts a backslash before each regex metacharacter, so "a (1)" becomes "a \(1\)"; `$&` in the
// replacement stands for the matched character.
std::string regex_escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Reads the first number after "label:", so "Width: 640" gives 640, and gives -1 when the label is
// missing. The label goes into the pattern unescaped.
int field(const std::string& text, const std::string& label) {
  const std::regex pattern(label + R"(:\s+(-?\d+))");
  std::smatch match;
  if (std::regex_search(text, match, pattern)) return std::stoi(match[1]);
  return -1;
}

}  // namespace

// Pixels lie row by row, three bytes each: at width 100, the pixel (3, 2) starts at (2 * 100 + 3)
// * 3 = 609. The position must lie inside the image, as nothing is checked here.
Rgb Image::at(int x, int y) const {
  const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)) *
                 3;
  return Rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
}

// The area is clipped to the image first, so x = -5 with width 20 covers columns 0 to 14. The
// channels are subtracted as int, so a darker pixel gives a negative difference and does not wrap.
int Image::count_near(Rgb colour, int tolerance, Geometry area) const {
  int count = 0;
  for (int y = std::max(0, area.y); y < std::min(height, area.y + area.height); ++y) {
    for (int x = std::max(0, area.x); x < std::min(width, area.x + area.width); ++x) {
      const Rgb p = at(x, y);
      if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
          std::abs(p.b - colour.b) <= tolerance) {
        ++count;
      }
    }
  }
  return count;
}

bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0' && run("xdpyinfo >/dev/null 2>&1").status == 0;
}

std::vector<std::string> find_windows(const std::string& title) {
  // xdotool takes the name as a regular expression; the escaping and the anchors make it match the
  // whole title literally.
  const auto result = run("xdotool search --onlyvisible --name " +
                          quote("^" + regex_escape(title) + "$") + " 2>/dev/null");
  std::vector<std::string> ids;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

std::optional<std::string> find_window(const std::string& title,
                                       std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  eventually(
      [&] {
        const auto ids = find_windows(title);
        if (!ids.empty()) found = ids.front();
        return found.has_value();
      },
      timeout, std::chrono::milliseconds(100));
  return found;
}

std::optional<std::string> find_dialog(const std::string& title,
                                       std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  eventually(
      [&] {
        // GTK 4 types a dialog without a parent window as a normal one, but marks it modal.
        for (const auto& id : find_windows(title)) {
          if (xprop(id, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG") !=
                  std::string::npos ||
              xprop(id, "_NET_WM_STATE").find("_NET_WM_STATE_MODAL") != std::string::npos) {
            // The search goes on after a match, so with several matching dialogs the last one
            // listed is returned.
            found = id;
          }
        }
        return found.has_value();
      },
      timeout, std::chrono::milliseconds(100));
  return found;
}

void press_key_in(const std::string& window, const std::string& key) {
  // The commands are joined by a semicolon, so the key is sent even when the activation fails.
  run("xdotool windowactivate " + window + " 2>/dev/null; xdotool key --clearmodifiers " + key);
}

Geometry geometry(const std::string& window) {
  const auto info = run("xwininfo -id " + window).output;
  return Geometry{field(info, "Absolute upper-left X"), field(info, "Absolute upper-left Y"),
                  field(info, "Width"), field(info, "Height")};
}

std::string xprop(const std::string& window, const std::string& property) {
  return run("xprop -id " + window + " " + property).output;
}

std::string active_window() {
  auto out = run("xdotool getactivewindow 2>/dev/null").output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool is_minimized(const std::string& window) {
  return xprop(window, "WM_STATE").find("Iconic") != std::string::npos;
}

Image screenshot(const std::string& window, const std::optional<std::filesystem::path>& keep) {
  TempDir dir;
  const auto png = dir.path() / "shot.png";
  const auto raw = dir.path() / "shot.rgb";
  run("import -window " + window + " " + quote(png.string()));
  // The raw file is bare RGB bytes without a header, so its dimensions have to come from
  // `geometry`.
  run("/usr/bin/convert " + quote(png.string()) + " -depth 8 rgb:" + quote(raw.string()));
  const Geometry g = geometry(window);
  Image image;
  image.width = g.width;
  image.height = g.height;
  const std::string bytes = read_file(raw);
  image.rgb.assign(bytes.begin(), bytes.end());
  // A 640 by 480 window must give 921600 bytes. Any other count, as after a failed capture or a
  // resize in between, yields an empty image, in which `count_near` finds 0 pixels.
  if (image.rgb.size() != static_cast<std::size_t>(g.width) * g.height * 3) {
    image.width = image.height = 0;
    image.rgb.clear();
  }
  // The copy has to be made here, because `dir` removes the PNG when the function returns.
  if (keep) {
    std::filesystem::create_directories(keep->parent_path());
    std::filesystem::copy_file(png, *keep, std::filesystem::copy_options::overwrite_existing);
  }
  return image;
}

std::filesystem::path artifact_dir() {
  const char* dir = std::getenv("QEL_TEST_ARTIFACTS");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir)
                                        : std::filesystem::temp_directory_path() / "qel-artifacts";
}

}  // namespace qel::test
