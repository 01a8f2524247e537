// The path resolver on Windows.
//
// How it works: the resource directory is the folder of the running executable, taken from
// the canonical path of the executable file (GetFinalPathNameByHandleW on the file the loader
// names), which Windows gives in extended-length form ("\\?\C:\..."); the application turns it
// into the plain form where that names the same file. Paths of any length work: the module
// path buffer grows as needed and the extended form has no 260-character limit. The user's
// folders are known folders (SHGetKnownFolderPath): roaming application data joined with the
// identifier, and Downloads, created when missing so that a download can land in it.
// windows.h comes first: the other Win32 headers build on it.
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <filesystem>

#include "../src/platform.h"
#include "webview.h"
#include "win32.h"

namespace kit::platform {

namespace {

// The Evergreen runtime, installed apart from the program, as the user knows it; its download
// page is the one the installer points to.
constexpr std::string_view web_engine_name = "Microsoft Edge WebView2 Runtime";
constexpr std::string_view web_engine_download =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

struct CoTaskMemory {
  wchar_t* text = nullptr;
  CoTaskMemory() = default;
  CoTaskMemory(const CoTaskMemory&) = delete;
  CoTaskMemory& operator=(const CoTaskMemory&) = delete;
  ~CoTaskMemory() { CoTaskMemFree(text); }
};

Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id, DWORD flags,
                                           std::string_view what) {
  CoTaskMemory path;
  const HRESULT result = SHGetKnownFolderPath(id, flags, nullptr, &path.text);
  if (FAILED(result) || path.text == nullptr || *path.text == L'\0') {
    return fail(Errc::path_unavailable,
                win32::error_text("cannot find the " + std::string(what) + " folder",
                                  static_cast<DWORD>(result)));
  }
  return std::filesystem::path(path.text);
}

// The canonical, extended-length path of a file.
Result<std::wstring> final_path(const std::wstring& path) {
  const win32::Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(Errc::path_unavailable, win32::error_text("cannot open the executable"));
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(file.get(), out.data(), static_cast<DWORD>(out.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      return fail(Errc::path_unavailable, win32::error_text("cannot resolve the executable"));
    }
    // Too small a buffer: the answer is the size needed, terminator included.
    if (length < out.size()) {
      out.resize(length);
      return out;
    }
    out.resize(length);
  }
}

}  // namespace

// A windowed program has no console: the message box is the only place the user sees this. An
// offer makes it ask, Yes opening the page in the user's browser.
void show_startup_failure(const StartupNotice& notice) {
  std::string text = notice.headline + "\n\n" + notice.body;
  if (notice.offer) text += "\n\n" + notice.offer->question;
  const UINT buttons = notice.offer ? MB_YESNO : MB_OK;
  const int answer =
      MessageBoxW(nullptr, win32::to_wide(text).c_str(), win32::to_wide(notice.title).c_str(),
                  buttons | MB_ICONERROR | MB_SETFOREGROUND | MB_TASKMODAL);
  if (answer == IDYES && notice.offer) {
    (void)ShellExecuteW(nullptr, L"open", win32::to_wide(notice.offer->url).c_str(), nullptr,
                        nullptr, SW_SHOWNORMAL);
  }
}

WebEngine web_engine() {
  return WebEngine{web_engine_name, web_engine_download};
}

Result<std::filesystem::path> resource_dir() {
  const std::wstring module = win32::module_path();
  if (module.empty()) {
    return fail(Errc::path_unavailable,
                win32::error_text("cannot determine the executable's path"));
  }
  auto canonical = final_path(module);
  if (!canonical) return std::unexpected(canonical.error());
  return std::filesystem::path(*canonical).parent_path();
}

Result<std::filesystem::path> app_data_dir(const Identity& identity) {
  auto roaming = known_folder(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, "roaming application data");
  if (!roaming) return roaming;
  return *roaming / win32::to_wide(identity.identifier);
}

Result<std::filesystem::path> web_view_data_dir(const Identity& identity) {
  // Local, not roaming: the web view's caches must not travel with the user's profile.
  auto local = known_folder(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, "local application data");
  if (!local) return local;
  return *local / win32::to_wide(identity.identifier);
}

Result<std::filesystem::path> download_dir() {
  return known_folder(FOLDERID_Downloads, KF_FLAG_CREATE, "Downloads");
}

}  // namespace kit::platform
