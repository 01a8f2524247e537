// The default window icon on Windows.
//
// How it works: the icon group 32512 is loaded from the executable at the system's standard
// icon size with LoadImageW, which picks the best image of the group. Its colour bitmap is read
// as top-down 32-bit BGRA pixels with GetDIBits. Icons without an alpha channel (every alpha
// byte zero) take their transparency from the mask bitmap, read the same way: opaque where the
// mask is black. Blue and red are then swapped to give RGBA. `create_icon` goes the other way
// for the window class, so the window shows exactly the pixels the algorithm produced.
#include "icon.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace kit::platform {

namespace {

constexpr std::size_t bytes_per_pixel = 4;
constexpr WORD bits_per_pixel = 32;
constexpr std::uint8_t opaque = 255;
constexpr std::uint8_t transparent = 0;

struct IconDeleter {
  void operator()(HICON icon) const noexcept { DestroyIcon(icon); }
};
using IconPtr = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

struct BitmapDeleter {
  void operator()(HBITMAP bitmap) const noexcept { DeleteObject(bitmap); }
};
using BitmapPtr = std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapDeleter>;

struct ScreenDc {
  HDC dc = GetDC(nullptr);
  ScreenDc() = default;
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  ~ScreenDc() {
    if (dc != nullptr) ReleaseDC(nullptr, dc);
  }
};

BITMAPINFO top_down_32(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // negative: rows from the top
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = bits_per_pixel;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

// The bitmap's pixels as 32-bit top-down rows, or nothing.
std::optional<std::vector<std::uint8_t>> read_pixels(HDC dc, HBITMAP bitmap, int width,
                                                     int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) *
                                   static_cast<std::size_t>(height) * bytes_per_pixel);
  BITMAPINFO info = top_down_32(width, height);
  const int rows =
      GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
  if (rows != height) return std::nullopt;
  return pixels;
}

}  // namespace

std::pair<int, int> default_icon_size() {
  int width = GetSystemMetrics(SM_CXICON);
  int height = GetSystemMetrics(SM_CYICON);
  if (width <= 0) width = fallback_icon_size;
  if (height <= 0) height = fallback_icon_size;
  return {width, height};
}

Result<IconImage> load_icon_image(HMODULE module, WORD resource, int width, int height) {
  const IconPtr icon(static_cast<HICON>(
      LoadImageW(module, MAKEINTRESOURCEW(resource), IMAGE_ICON, width, height, LR_DEFAULTCOLOR)));
  if (!icon) return fail(Errc::io_failed, "cannot load the icon resource");
  return read_icon(icon.get());
}

Result<IconImage> read_icon(HICON icon) {
  ICONINFO parts{};
  if (GetIconInfo(icon, &parts) == FALSE) {
    return fail(Errc::io_failed, "cannot read the icon");
  }
  const BitmapPtr colour(parts.hbmColor);
  const BitmapPtr mask(parts.hbmMask);
  if (!colour) return fail(Errc::invalid_argument, "monochrome icons are not supported");

  BITMAP shape{};
  if (GetObjectW(colour.get(), sizeof(shape), &shape) == 0 || shape.bmWidth <= 0 ||
      shape.bmHeight <= 0) {
    return fail(Errc::io_failed, "cannot read the icon's bitmap");
  }
  const ScreenDc screen;
  if (screen.dc == nullptr) return fail(Errc::io_failed, "no device context");
  auto pixels = read_pixels(screen.dc, colour.get(), shape.bmWidth, shape.bmHeight);
  if (!pixels) return fail(Errc::io_failed, "cannot read the icon's pixels");

  const bool has_alpha = [&] {
    for (std::size_t i = 3; i < pixels->size(); i += bytes_per_pixel) {
      if ((*pixels)[i] != 0) return true;
    }
    return false;
  }();
  if (!has_alpha) {
    const auto mask_pixels =
        mask ? read_pixels(screen.dc, mask.get(), shape.bmWidth, shape.bmHeight) : std::nullopt;
    if (!mask_pixels) return fail(Errc::io_failed, "cannot read the icon's mask");
    for (std::size_t i = 0; i < pixels->size(); i += bytes_per_pixel) {
      (*pixels)[i + 3] = (*mask_pixels)[i] == 0 ? opaque : transparent;
    }
  }
  for (std::size_t i = 0; i < pixels->size(); i += bytes_per_pixel) {
    std::swap((*pixels)[i], (*pixels)[i + 2]);  // BGRA to RGBA
  }
  return IconImage{shape.bmWidth, shape.bmHeight, std::move(*pixels)};
}

Result<IconImage> default_window_icon() {
  const auto [width, height] = default_icon_size();
  return load_icon_image(GetModuleHandleW(nullptr), default_icon_resource, width, height);
}

HICON create_icon(const IconImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) *
                               static_cast<std::size_t>(image.height) * bytes_per_pixel) {
    return nullptr;
  }
  const ScreenDc screen;
  BITMAPINFO info = top_down_32(image.width, image.height);
  void* bits = nullptr;
  const BitmapPtr colour(CreateDIBSection(screen.dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!colour || bits == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.rgba.size(); i += bytes_per_pixel) {
    out[i] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i];
    out[i + 3] = image.rgba[i + 3];
  }
  // With a 32-bit colour bitmap the alpha decides; the mask only has to exist.
  const BitmapPtr mask(CreateBitmap(image.width, image.height, 1, 1, nullptr));
  if (!mask) return nullptr;
  ICONINFO parts{};
  parts.fIcon = TRUE;
  parts.hbmColor = colour.get();
  parts.hbmMask = mask.get();
  return CreateIconIndirect(&parts);
}

}  // namespace kit::platform
