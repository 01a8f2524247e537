// Watches a window from the moment it is mapped and reads back its contents frame after frame,
// as fast as the X server hands them out, until the page in it has painted (its emblem shows) and
// stayed so for a few frames. One line per frame on standard output:
//   frame <n> <ms since map> <stray pixels> <emblem pixels>
// Stray pixels are those far from the page's background colour: anywhere while the page has not
// painted yet, and outside the middle (where the page puts its emblem, name and loading line)
// once it has. A white or grey frame between map and page shows as stray pixels. The first
// frame with stray pixels is kept as a PPM image at the path given.
//
// Usage: frame_watch TITLE TIMEOUT_MS KEEP.ppm
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

constexpr Rgb background{0x05, 0x05, 0x05};
// The page's faint glow at the top adds at most ~13 to a channel of the background.
constexpr int background_tolerance = 22;
constexpr Rgb emblem{0xf4, 0xa0, 0x11};
constexpr int emblem_tolerance = 24;
constexpr int emblem_threshold = 50;  // pixels: the emblem has painted
constexpr int middle_width = 420;     // the middle box the page's content sits in
constexpr int middle_height = 300;
constexpr int settled_frames = 8;
constexpr auto search_interval = std::chrono::milliseconds(1);

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::optional<std::string> title_of(Display* display, Window window) {
  static const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  static const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> title;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    title = std::string(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return title;
}

Window find_viewable(Display* display, Window parent, const std::string& title) {
  Window root = 0;
  Window up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
    if (attributes.map_state == IsViewable && title_of(display, children[i]) == title) {
      found = children[i];
    } else {
      found = find_viewable(display, children[i], title);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

int channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1UL) == 0) ++shift;
  return static_cast<int>((pixel & mask) >> shift) & 0xff;
}

void keep(const XImage& image, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << image.width << ' ' << image.height << "\n255\n";
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const unsigned long pixel = XGetPixel(const_cast<XImage*>(&image), x, y);
      out.put(static_cast<char>(channel(pixel, image.red_mask)));
      out.put(static_cast<char>(channel(pixel, image.green_mask)));
      out.put(static_cast<char>(channel(pixel, image.blue_mask)));
    }
  }
}

// Reads 32-bit pixels straight from the image (what a 24-bit TrueColor display on a
// little-endian machine gives), and
// through Xlib otherwise.
unsigned long pixel_at(XImage& image, int x, int y) {
  if (image.bits_per_pixel == 32 && image.byte_order == LSBFirst) {
    std::uint32_t value = 0;
    const std::ptrdiff_t offset =
        static_cast<std::ptrdiff_t>(y) * image.bytes_per_line +
        static_cast<std::ptrdiff_t>(x) * static_cast<std::ptrdiff_t>(sizeof value);
    std::memcpy(&value, image.data + offset, sizeof value);
    return value;
  }
  return XGetPixel(&image, x, y);
}

// Errors while the window changes under us (resized, unmapped) only cost a frame.
int ignore_errors(Display* /*display*/, XErrorEvent* /*error*/) {
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s TITLE TIMEOUT_MS KEEP.ppm\n", argv[0]);
    return 2;
  }
  const std::string title = argv[1];
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::atoi(argv[2]));
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  Window window = 0;
  while (window == 0) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "no viewable window titled %s\n", title.c_str());
      return 1;
    }
    window = find_viewable(display, DefaultRootWindow(display), title);
    if (window == 0) std::this_thread::sleep_for(search_interval);
  }
  const auto mapped = Clock::now();
  bool kept = false;
  int settled = 0;
  for (int n = 0; settled < settled_frames && Clock::now() < deadline; ++n) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0) break;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) continue;
    int emblem_pixels = 0;
    int stray_anywhere = 0;
    int stray_outside = 0;
    const int left = (image->width - middle_width) / 2;
    const int top = (image->height - middle_height) / 2;
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        const unsigned long pixel = pixel_at(*image, x, y);
        const Rgb colour{channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                         channel(pixel, image->blue_mask)};
        if (near(colour, emblem, emblem_tolerance)) ++emblem_pixels;
        if (near(colour, background, background_tolerance)) continue;
        ++stray_anywhere;
        const bool in_middle =
            x >= left && x < left + middle_width && y >= top && y < top + middle_height;
        if (!in_middle) ++stray_outside;
      }
    }
    const bool painted = emblem_pixels >= emblem_threshold;
    const int stray = painted ? stray_outside : stray_anywhere;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - mapped).count();
    std::printf("frame %d %lld %d %d\n", n, static_cast<long long>(ms), stray, emblem_pixels);
    std::fflush(stdout);
    if (stray > 0 && !kept) {
      keep(*image, argv[3]);
      kept = true;
    }
    settled = painted ? settled + 1 : 0;
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return settled >= settled_frames ? 0 : 1;
}
