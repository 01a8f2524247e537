// The resources of the built qel-ai.exe read back from the file, and the default window icon
// of a program that carries the same resources (this test program links them too).
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/config.h"
#include "kit/windows/icon.h"
#include "support.h"

namespace {

using namespace qel::test;

// An executable's own manifest sits under resource ID 1, where the loader looks for it. Language 0
// and code page 1200 (UTF-16) are the values that the version block's translation pair has to
// name.
constexpr WORD manifest_resource = 1;
constexpr WORD neutral_language = 0x0000;
constexpr WORD unicode_code_page = 1200;
constexpr std::size_t rgba_bytes = 4;

std::filesystem::path program() {
  return own_dir() / "qel-ai.exe";
}

// Maps the built program afresh for each test. The handle serves resource lookups only; the header
// and version tests read the file again by its path.
class BuiltProgram : public testing::Test {
 protected:
  void SetUp() override {
    // Loaded as data, the program runs no code and has none of its imports resolved, yet the
    // resource functions accept the handle.
    module_ = LoadLibraryExW(program().c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << program().string();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so the handle may still be
    // null here.
    if (module_ != nullptr) FreeLibrary(module_);
  }
  HMODULE module_ = nullptr;
};

TEST_F(BuiltProgram, IsA64BitGuiProgram) {
  std::ifstream file(program(), std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
  ASSERT_GT(bytes.size(), sizeof(IMAGE_DOS_HEADER));
  IMAGE_DOS_HEADER dos{};
  std::memcpy(&dos, bytes.data(), sizeof(dos));
  // The DOS header gives the file offset of the NT headers, so their end is checked against the
  // file's size before they are copied out. Copying into a local structure avoids reading through
  // a pointer that may be misaligned.
  ASSERT_LE(static_cast<std::size_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64), bytes.size());
  IMAGE_NT_HEADERS64 nt{};
  std::memcpy(&nt, bytes.data() + dos.e_lfanew, sizeof(nt));
  EXPECT_EQ(nt.FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
  // The GUI subsystem is what keeps Windows from opening a console window for the program.
  EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

TEST_F(BuiltProgram, VersionBlockComesFromTheConfiguration) {
  const std::wstring path = program().native();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  // A size of 0 is how the call reports failure, such as a file without a version block.
  ASSERT_GT(size, 0u);
  std::vector<std::byte> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root key yields the fixed part. The pointer leads into `block`, as do those of the later
  // queries, so `block` has to outlive them all.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  // 1.5.2.0 for the configured "1.5.2".
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(5, 1));
  // MAKELONG takes the low word first: 1.5 is MAKELONG(5, 1) = 0x00010005 and 2.0 is MAKELONG(0,
  // 2) = 0x00020000. These numbers are written out here, so a new configured version needs them
  // changed too, while the text checks below follow the configuration.
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 2));
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &length));
  // Exactly one pair of language and code page, 4 bytes in all; a second translation would fail
  // here.
  ASSERT_EQ(length, 2 * sizeof(WORD));
  EXPECT_EQ(translation[0], neutral_language);
  EXPECT_EQ(translation[1], unicode_code_page);

  const auto text = [&](const wchar_t* name) {
    // The key spells the translation pair in hexadecimal: language 0000, then 04b0, which is 1200.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\000004b0\\") + name;
    wchar_t* value = nullptr;
    UINT chars = 0;
    // A missing entry becomes a readable value instead of a fatal failure, so the remaining names
    // are still checked.
    if (!VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &chars) ||
        value == nullptr) {
      return std::string("(missing)");
    }
    return utf8(value);
  };
  EXPECT_EQ(text(L"ProductName"), qel::config::product_name);
  EXPECT_EQ(text(L"FileDescription"), qel::config::product_name);
  EXPECT_EQ(text(L"CompanyName"), qel::config::site_name);
  EXPECT_EQ(text(L"FileVersion"), qel::config::version);
  EXPECT_EQ(text(L"ProductVersion"), qel::config::version);
}

TEST_F(BuiltProgram, ManifestAsksForCommonControls6AndPerMonitorV2) {
  const HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(manifest_resource), RT_MANIFEST);
  ASSERT_NE(found, nullptr);
  const HGLOBAL loaded = LoadResource(module_, found);
  ASSERT_NE(loaded, nullptr);
  // Resource data has no terminating null, so the length has to come from SizeofResource.
  const std::string manifest(static_cast<const char*>(LockResource(loaded)),
                             SizeofResource(module_, found));
  // These are plain text searches: reordering the attributes or changing the spacing in the
  // manifest fails them even if its meaning stays the same.
  EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find(">PerMonitorV2<"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                          "WindowsSettings\">true</longPathAware>"),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("name=\"" + std::string(qel::config::identifier) + "\""),
            std::string::npos);
}

// The icon group as the file holds it: the 32 x 32 image of icons/icon.ico, a 32-bit DIB with
// its own alpha, rows bottom-up in BGRA.
std::vector<std::uint8_t> ico_pixels_rgba(int size) {
  std::ifstream file(QEL_ICON_FILE, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
  // Little-endian reads. The casts to unsigned char stop bytes from 0x80 up being sign-extended,
  // and at() throws on a missing or short file, which fails the test.
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes.at(at)) |
                                 (static_cast<unsigned char>(bytes.at(at + 1)) << 8));
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
  const unsigned count = u16(4);
  for (unsigned i = 0; i < count; ++i) {
    // A 6-byte header, with the image count at offset 4, is followed by 16-byte entries, so entry
    // 1 starts at 22. An entry's first byte is its width, and its image offset is at +12. A width
    // of 256 is stored as 0, so this comparison can't find that size.
    const std::size_t entry = 6 + 16 * std::size_t{i};
    if (static_cast<unsigned char>(bytes.at(entry)) != size) continue;
    const std::size_t offset = u32(entry + 12);
    const std::size_t pixels = offset + u32(offset);  // after the BITMAPINFOHEADER
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size * size) * rgba_bytes);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        // The file's last row is the top one: for size 32, the pixel at x = 0, y = 0 is read 31 *
        // 32 * 4 = 3968 bytes into the pixels. Rows of 32-bit pixels need no padding.
        const std::size_t from = pixels + (static_cast<std::size_t>((size - 1 - y) * size + x)) * 4;
        const std::size_t to = static_cast<std::size_t>(y * size + x) * rgba_bytes;
        out[to] = static_cast<std::uint8_t>(bytes.at(from + 2));
        out[to + 1] = static_cast<std::uint8_t>(bytes.at(from + 1));
        out[to + 2] = static_cast<std::uint8_t>(bytes.at(from));
        out[to + 3] = static_cast<std::uint8_t>(bytes.at(from + 3));
      }
    }
    return out;
  }
  // No entry of that width: the empty result fails the caller's size comparison.
  return {};
}

TEST_F(BuiltProgram, IconGroupHoldsEverySizeAndReadsBackAsTheIconFilesPixels) {
  for (const int size : {16, 24, 32, 48, 64, 256}) {
    const auto image =
        kit::platform::load_icon_image(module_, kit::platform::default_icon_resource, size, size);
    ASSERT_TRUE(image.has_value()) << size << ": " << image.error().message;
    EXPECT_EQ(image->width, size);
    EXPECT_EQ(image->height, size);
  }
  constexpr int size = 32;
  const auto image =
      kit::platform::load_icon_image(module_, kit::platform::default_icon_resource, size, size);
  ASSERT_TRUE(image.has_value());
  const auto expected = ico_pixels_rgba(size);
  ASSERT_EQ(expected.size(), image->rgba.size());
  EXPECT_EQ(image->rgba, expected);
}

TEST(DefaultWindowIcon, IsResource32512AtTheSystemsIconSizeWithItsAlpha) {
  const auto [width, height] = kit::platform::default_icon_size();
  const auto icon = kit::platform::default_window_icon();
  ASSERT_TRUE(icon.has_value()) << icon.error().message;
  EXPECT_EQ(icon->width, width);
  EXPECT_EQ(icon->height, height);
  // Transparent corners and an opaque middle: the alpha survived.
  EXPECT_EQ(icon->rgba[3], 0);
  // Byte offset of the centre pixel; at 32 x 32 it is (16 * 32 + 16) * 4 = 2112, and its alpha is
  // 3 bytes further.
  const std::size_t middle =
      (static_cast<std::size_t>(height / 2) * static_cast<std::size_t>(width) +
       static_cast<std::size_t>(width / 2)) *
      rgba_bytes;
  EXPECT_EQ(icon->rgba[middle + 3], 255);
  // And it makes a window icon again.
  const HICON made = kit::platform::create_icon(*icon);
  EXPECT_NE(made, nullptr);
  if (made != nullptr) DestroyIcon(made);
}

TEST(DefaultWindowIcon, AnIconWithoutAlphaTakesItFromItsMask) {
  // A 4 x 4 icon whose colour plane has no alpha at all; its mask hides the right half.
  constexpr int size = 4;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = size;
  // A negative height makes the rows run top-down, in the order the final loop checks them.
  info.bmiHeader.biHeight = -size;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const HBITMAP colour = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(colour, nullptr);
  auto* bgra = static_cast<std::uint8_t*>(bits);
  constexpr auto pixels = static_cast<std::size_t>(size) * size;
  for (std::size_t i = 0; i < pixels; ++i) {
    bgra[i * 4] = 10;      // blue
    bgra[i * 4 + 1] = 20;  // green
    bgra[i * 4 + 2] = 30;  // red
    bgra[i * 4 + 3] = 0;   // no alpha
  }
  // Monochrome rows are padded to 16 bits; a set bit is transparent: 0011 in each row.
  const std::array<std::uint8_t, std::size_t{2}* size> mask_rows = {0x30, 0, 0x30, 0,
                                                                    0x30, 0, 0x30, 0};
  // The leftmost pixel is the highest bit: 0x30 is 0011 0000, so x = 0 and 1 are opaque, x = 2 and
  // 3 are transparent, and the low four bits are unused.
  const HBITMAP mask = CreateBitmap(size, size, 1, 1, mask_rows.data());
  ASSERT_NE(mask, nullptr);
  ICONINFO parts{};
  parts.fIcon = TRUE;
  parts.hbmColor = colour;
  parts.hbmMask = mask;
  // The icon gets its own copies of both bitmaps, so they are deleted at once, before the
  // assertion could leave the test. `bgra` is invalid from then on.
  const HICON icon = CreateIconIndirect(&parts);
  DeleteObject(colour);
  DeleteObject(mask);
  ASSERT_NE(icon, nullptr);

  const auto image = kit::platform::read_icon(icon);
  DestroyIcon(icon);
  ASSERT_TRUE(image.has_value()) << image.error().message;
  ASSERT_EQ(image->rgba.size(), pixels * rgba_bytes);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const std::size_t at = static_cast<std::size_t>(y * size + x) * rgba_bytes;
      EXPECT_EQ(image->rgba[at], 30);  // red first: BGRA became RGBA
      EXPECT_EQ(image->rgba[at + 1], 20);
      EXPECT_EQ(image->rgba[at + 2], 10);
      // Only alpha follows the mask; the hidden pixels are expected to keep their colour.
      EXPECT_EQ(image->rgba[at + 3], x < 2 ? 255 : 0) << x << "," << y;
    }
  }
}

// The loader applied this program's manifest. Per-monitor awareness is what every system with
// the manifest gives (Wine 8 gives version 1 of it; the manifest's text is checked above), and
// common controls 6 show as the side-by-side redirection of comctl32.dll (Wine's copy in the
// side-by-side store reports version 5.81 from DllGetVersion, so the version is not asked).
TEST(Manifest, TheProcessIsPerMonitorDpiAwareAndUsesCommonControls6) {
  const DPI_AWARENESS_CONTEXT context = GetThreadDpiAwarenessContext();
  // Versions 1 and 2 of per-monitor awareness both map to this one value.
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(context), DPI_AWARENESS_PER_MONITOR_AWARE);
  ACTCTX_SECTION_KEYED_DATA redirection{};
  redirection.cbSize = sizeof(redirection);
  // With flags of 0 no activation context handle is returned, so there is none to release. The
  // structure's size has to be set before the call.
  EXPECT_TRUE(FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION,
                                       L"comctl32.dll", &redirection));
}

}  // namespace
