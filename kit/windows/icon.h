// The application's default window icon, read from the executable's own icon resource.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "kit/kit.h"

namespace kit::platform {

// The icon group every window of the program shows (and Explorer shows for the file).
inline constexpr WORD default_icon_resource = 32512;
// Used where the system reports no usable standard icon size.
inline constexpr int fallback_icon_size = 32;

struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes per pixel
};

// The system's standard icon size (SM_CXICON x SM_CYICON), or 32 x 32 where it reports none.
[[nodiscard]] std::pair<int, int> default_icon_size();

// Loads icon `resource` of `module` at the given size as RGBA pixels: the colour bitmap's
// alpha where it has any, else the mask's (opaque where the mask is 0).
[[nodiscard]] Result<IconImage> load_icon_image(HMODULE module, WORD resource, int width,
                                                int height);

// The pixels of an icon as RGBA, by the same rule.
[[nodiscard]] Result<IconImage> read_icon(HICON icon);

// The default window icon: resource 32512 of the executable at the standard icon size.
[[nodiscard]] Result<IconImage> default_window_icon();

// A Win32 icon made from RGBA pixels; null on failure. The caller destroys it.
[[nodiscard]] HICON create_icon(const IconImage& image);

}  // namespace kit::platform
