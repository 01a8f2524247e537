// The Windows installer, for real: built from this tree (target `installer`), run under Wine as
// a user without administrator rights would run it, silently and with its window, in this test
// prefix, and removed again by its own uninstaller. Wine has no WebView2 runtime: where the
// installed program must run, the runtime's test double takes the loader's place in the
// installed folder, and the runtime is registered for the user (as its installer would) unless a
// test is about its absence.
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "programs.h"
#include "support.h"

namespace {

using namespace qel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Bounds for what takes seconds; a loaded machine under Wine is slow.
constexpr DWORD install_limit_ms = 180'000;
constexpr DWORD exit_limit_ms = 60'000;
constexpr auto appear_limit = 90s;
constexpr auto removal_limit = 60s;
// What the installer's script answers when it stops on its own (NSIS: aborted by the script),
// and its own codes for administrators' tools.
constexpr DWORD installer_aborted = 2;
constexpr DWORD installer_no_webview2 = 3;
constexpr DWORD installer_downgrade = 4;
constexpr DWORD uninstaller_left_files = 5;
constexpr wchar_t silent[] = L"/S";
constexpr wchar_t uninstaller_name[] = L"uninstall.exe";
constexpr wchar_t uninstall_root[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr wchar_t webview2_client[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr std::string_view webview2_download_page =
    "https://developer.microsoft.com/microsoft-edge/webview2/";
constexpr wchar_t registered_runtime[] = L"120.0.2210.144";
// Appended to the installed backend: it starts another Node.js from the installation folder that
// leaves the program's job and stays when the program exits.
constexpr std::string_view leftover_starter =
    "\nimport { spawn as spawnLeftover } from 'node:child_process';\n"
    "spawnLeftover(process.execPath, ['-e', 'setInterval(() => {}, 1 << 30)'],\n"
    "  { detached: true, stdio: 'ignore' }).unref();\n";

std::wstring product() {
  return wide(qel::config::product_name);
}

std::wstring uninstall_key() {
  return uninstall_root + wide(qel::config::identifier);
}

fs::path install_dir() {
  return known_folder(FOLDERID_LocalAppData) / "Programs" / product();
}

// What the installer puts in the installation folder, files and folders.
std::set<std::wstring> installed_paths() {
  const fs::path dir = install_dir();
  return {(dir / "qel-ai.exe").native(),
          (dir / "node.exe").native(),
          (dir / "WebView2Loader.dll").native(),
          (dir / "app").native(),
          (dir / "app" / "backend.mjs").native(),
          (dir / "licenses").native(),
          (dir / "licenses" / "WebView2Loader.txt").native(),
          (dir / "licenses" / "node.txt").native(),
          (dir / uninstaller_name).native()};
}

fs::path shortcut_file() {
  return known_folder(FOLDERID_Programs) / (product() + L".lnk");
}

fs::path installer_file() {
  return fs::path(QEL_INSTALLER_FILE);
}

// Where the installer and the uninstaller log when not told otherwise.
fs::path default_log_file() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  return fs::path(std::wstring(temp, length)) / (product() + L" Setup.log");
}

// A log file: UTF-16LE after its byte-order mark, here as UTF-8.
std::string read_log(const fs::path& file) {
  const std::string bytes = read_file(file);
  std::wstring text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  if (!text.empty() && text.front() == L'\xFEFF') text.erase(0, 1);
  return utf8(text);
}

// A version newer than this build's: its first number one higher.
std::wstring newer_version() {
  const std::string_view version = qel::config::version;
  const auto dot = version.find('.');
  return std::to_wstring(std::stoi(std::string(version.substr(0, dot))) + 1) +
         wide(version.substr(dot));
}

std::optional<std::wstring> registry_string(HKEY root, const std::wstring& key,
                                            const wchar_t* name) {
  DWORD size = 0;
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(std::wcslen(value.c_str()));
  return value;
}

std::optional<DWORD> registry_number(HKEY root, const std::wstring& key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// Runs a whole command line as Windows' Settings or an administrator's tool runs the entry's
// commands; its exit code once it has ended.
std::optional<DWORD> run_command_line(std::wstring line, DWORD limit_ms) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &started) == FALSE) {
    return std::nullopt;
  }
  CloseHandle(started.hThread);
  std::optional<DWORD> out;
  if (WaitForSingleObject(started.hProcess, limit_ms) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(started.hProcess, &code);
    out = code;
  } else {
    TerminateProcess(started.hProcess, 1);
  }
  CloseHandle(started.hProcess);
  return out;
}

bool registry_key_exists(HKEY root, const std::wstring& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

bool same_content(const fs::path& a, const fs::path& b) {
  std::error_code error;
  const auto size = fs::file_size(a, error);
  if (error || size != fs::file_size(b, error) || error) return false;
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  constexpr std::size_t chunk = 1 << 16;
  std::string x(chunk, '\0');
  std::string y(chunk, '\0');
  while (left && right) {
    left.read(x.data(), chunk);
    right.read(y.data(), chunk);
    if (left.gcount() != right.gcount() ||
        x.compare(0, static_cast<std::size_t>(left.gcount()), y, 0,
                  static_cast<std::size_t>(right.gcount())) != 0) {
      return false;
    }
  }
  return left.eof() && right.eof();
}

// Every file and folder under `root`, but not under `skip`.
std::set<std::wstring> tree(const fs::path& root, const fs::path& skip) {
  std::set<std::wstring> out;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out.insert(it->path().native());
  }
  return out;
}

// The user's profile without the temporary folder (where the tests and the installer's own
// helpers work).
std::set<std::wstring> profile_tree() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  const fs::path temp_dir = fs::path(std::wstring(temp, length)).parent_path();
  return tree(known_folder(FOLDERID_Profile), temp_dir);
}

std::string difference(const std::set<std::wstring>& before, const std::set<std::wstring>& after) {
  std::string out;
  for (const auto& path : after) {
    if (!before.contains(path)) out += "\n  left: " + utf8(path);
  }
  for (const auto& path : before) {
    if (!after.contains(path)) out += "\n  removed: " + utf8(path);
  }
  return out;
}

std::optional<std::wstring> product_version(const fs::path& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<char> block(size);
  if (GetFileVersionInfoW(file.c_str(), 0, size, block.data()) == FALSE) return std::nullopt;
  void* value = nullptr;
  UINT length = 0;
  if (VerQueryValueW(block.data(), L"\\StringFileInfo\\000004b0\\ProductVersion", &value,
                     &length) == FALSE ||
      length == 0) {
    return std::nullopt;
  }
  return std::wstring(static_cast<const wchar_t*>(value));
}

struct Shortcut {
  std::wstring target;
  std::wstring icon;
  int icon_index = -1;
  std::wstring description;
};

std::optional<Shortcut> read_shortcut(const fs::path& file) {
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return std::nullopt;
  }
  std::optional<Shortcut> out;
  IPersistFile* persisted = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persisted)))) {
    if (SUCCEEDED(persisted->Load(file.c_str(), STGM_READ))) {
      Shortcut shortcut;
      std::wstring text(MAX_PATH + 1, L'\0');
      if (SUCCEEDED(
              link->GetPath(text.data(), static_cast<int>(text.size()), nullptr, SLGP_RAWPATH))) {
        shortcut.target = text.c_str();
      }
      std::fill(text.begin(), text.end(), L'\0');
      if (SUCCEEDED(link->GetIconLocation(text.data(), static_cast<int>(text.size()),
                                          &shortcut.icon_index))) {
        shortcut.icon = text.c_str();
      }
      std::fill(text.begin(), text.end(), L'\0');
      if (SUCCEEDED(link->GetDescription(text.data(), static_cast<int>(text.size())))) {
        shortcut.description = text.c_str();
      }
      out = shortcut;
    }
    persisted->Release();
  }
  link->Release();
  return out;
}

// The visible top-level windows of process `id`.
std::vector<HWND> windows_of(DWORD id) {
  struct Search {
    DWORD id;
    std::vector<HWND> found;
  } search{id, {}};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto& wanted = *reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == wanted.id && IsWindowVisible(window) != FALSE) wanted.found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring text_of(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// A window's own text and those of everything in it, one per line.
std::wstring texts_in(HWND window) {
  std::wstring out = text_of(window);
  EnumChildWindows(
      window,
      [](HWND child, LPARAM data) -> BOOL {
        auto& texts = *reinterpret_cast<std::wstring*>(data);
        texts += L"\n" + text_of(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// The first visible window of process `id` with `text` in it, or null.
HWND window_with_text(DWORD id, std::wstring_view text) {
  for (const HWND window : windows_of(id)) {
    if (texts_in(window).find(text) != std::wstring::npos) return window;
  }
  return nullptr;
}

// Each test starts and ends with nothing installed.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(installer_file())) << "no installer at " << QEL_INSTALLER_FILE;
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    scratch_ = scratch_dir("installer");
    // The user's programs folder (FOLDERID_UserProgramFiles), which Windows has for every user
    // and Wine does not make: the installer's folder is in it.
    std::error_code error;
    fs::create_directories(install_dir().parent_path(), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_FALSE(fs::exists(install_dir())) << "an installation is left from elsewhere";
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, webview2_client, L"pv", REG_SZ, registered_runtime,
                              sizeof(registered_runtime)),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // Without its entry the installation is already being removed (the helper of an uninstaller
    // run in place takes uninstall.exe last): a second uninstaller would outlive the test and,
    // as any uninstaller does, close the program that the next test starts.
    if (registry_key_exists(HKEY_CURRENT_USER, uninstall_key()) &&
        fs::exists(install_dir() / uninstaller_name)) {
      uninstall();
    }
    wait_until([] { return !fs::exists(install_dir()); }, removal_limit);
    RegDeleteTreeW(HKEY_CURRENT_USER, webview2_client);
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
    CoUninitialize();
  }

  // Runs the installer silently and waits for it; its exit code.
  static std::optional<DWORD> install_silently(const std::vector<std::wstring>& options = {}) {
    std::vector<std::wstring> args{silent};
    args.insert(args.end(), options.begin(), options.end());
    StartedProgram setup(installer_file(), args);
    return setup.exit_code(install_limit_ms);
  }

  // Runs the entry's quiet uninstall command, as an administrator's tool would, and waits for
  // it; its exit code.
  static std::optional<DWORD> uninstall_quietly() {
    const auto command =
        registry_string(HKEY_CURRENT_USER, uninstall_key(), L"QuietUninstallString");
    if (!command) return std::nullopt;
    return run_command_line(*command, install_limit_ms);
  }

  // Starts the installed uninstaller silently; like every NSIS uninstaller it runs from a copy
  // in the temporary folder and this first process ends at once.
  static void uninstall() {
    StartedProgram remover(install_dir() / uninstaller_name, {silent});
    EXPECT_EQ(remover.exit_code(install_limit_ms), std::optional<DWORD>(0));
  }

  static bool nothing_installed() {
    return !fs::exists(install_dir()) && !fs::exists(shortcut_file()) &&
           !registry_key_exists(HKEY_CURRENT_USER, uninstall_key());
  }

  // What whoever waited for the uninstaller run in place (the quiet command) finds: all removed
  // but the uninstaller's own file, which goes (with the emptied folders) once it has ended.
  // Meanwhile the installation folder is looked at path by path, never listed: under Wine a
  // listing holds the folder open without letting it be deleted, so the uninstaller's helper,
  // which removes it at this very time, would find it in use and leave it behind.
  static void expect_removed_by_waited_uninstaller() {
    EXPECT_FALSE(registry_key_exists(HKEY_CURRENT_USER, uninstall_key()));
    EXPECT_FALSE(fs::exists(shortcut_file()));
    for (const auto& path : installed_paths()) {
      if (fs::path(path).filename() == uninstaller_name) continue;
      EXPECT_FALSE(fs::exists(path)) << "left: " << utf8(path);
    }
    EXPECT_TRUE(wait_until(nothing_installed, removal_limit)) << difference(
        {}, fs::exists(install_dir()) ? tree(install_dir(), {}) : std::set<std::wstring>{});
  }

  // The runtime's double in the loader's place, so that the installed program runs under Wine.
  static void run_with_double() {
    fs::copy_file(own_dir() / "webview2-double" / "WebView2Loader.dll",
                  install_dir() / "WebView2Loader.dll", fs::copy_options::overwrite_existing);
  }

  fs::path scratch_;
};

// The installed program, its window up and its backend started.
struct RunningProgram {
  StartedProgram program{install_dir() / "qel-ai.exe"};
  HANDLE backend = nullptr;

  RunningProgram() {
    DWORD backend_id = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          backend_id = child_of(program.id(), L"node.exe");
          return main_window_of(program.id()) != nullptr && backend_id != 0;
        },
        appear_limit));
    if (backend_id != 0) {
      backend = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, backend_id);
    }
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram() {
    if (backend != nullptr) CloseHandle(backend);
  }

  // Waits for the process the backend started from the installation folder (see
  // leftover_starter); a handle to it, or null.
  [[nodiscard]] HANDLE leftover() const {
    DWORD id = 0;
    wait_until(
        [&] {
          const DWORD backend_id = child_of(program.id(), L"node.exe");
          id = backend_id == 0 ? 0 : child_of(backend_id, L"node.exe");
          return id != 0;
        },
        appear_limit);
    return id == 0 ? nullptr : OpenProcess(SYNCHRONIZE, FALSE, id);
  }

  // Whether the program has ended with 0, and its backend with 0 on "quit".
  void expect_closed_cleanly() const {
    EXPECT_EQ(program.exit_code(exit_limit_ms), std::optional<DWORD>(0));
    ASSERT_NE(backend, nullptr);
    ASSERT_EQ(WaitForSingleObject(backend, exit_limit_ms), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(backend, &code);
    EXPECT_EQ(code, 0u) << "the backend ended by itself on \"quit\"";
  }
};

// A silent install for the user alone: the program, Node.js, the loader and the backend in the
// user's programs folder, a Start-menu shortcut, an entry among the user's installed apps; the
// silent uninstall then takes all of it away and leaves nothing else behind.
TEST_F(Installer, ASilentInstallForTheUserIsCompleteAndItsUninstallLeavesNothing) {
  const auto profile_before = profile_tree();
  ASSERT_EQ(install_silently(), std::optional<DWORD>(0));
  const fs::path dir = install_dir();
  const fs::path build = own_dir();

  // Exactly these files, the redistributed ones as the build has them.
  const std::set<std::wstring> expected = installed_paths();
  EXPECT_EQ(tree(dir, {}), expected) << difference(expected, tree(dir, {}));
  EXPECT_TRUE(same_content(dir / "node.exe", build / "node.exe"));
  EXPECT_TRUE(same_content(dir / "WebView2Loader.dll", build / "WebView2Loader.dll"));
  EXPECT_TRUE(same_content(dir / "app" / "backend.mjs", build / "app" / "backend.mjs"));
  EXPECT_GT(fs::file_size(dir / "licenses" / "WebView2Loader.txt"), 0u);
  // Node.js's licence, the text the Debian package carries.
  EXPECT_TRUE(same_content(dir / "licenses" / "node.txt", fs::path(QEL_PINNED_NODE_LICENSE)));
  EXPECT_EQ(product_version(dir / "qel-ai.exe"), wide(qel::config::version));

  // The shipped Node.js is the pinned one.
  {
    StartedProgram node(dir / "node.exe", {L"--version"}, {}, scratch_ / "node.txt");
    ASSERT_EQ(node.exit_code(exit_limit_ms), std::optional<DWORD>(0));
  }
  std::string reported = read_file(scratch_ / "node.txt");
  while (!reported.empty() && (reported.back() == '\n' || reported.back() == '\r')) {
    reported.pop_back();
  }
  EXPECT_EQ(reported, "v" QEL_PINNED_NODE_VERSION);

  const auto shortcut = read_shortcut(shortcut_file());
  ASSERT_TRUE(shortcut.has_value()) << "no shortcut at " << shortcut_file().string();
  EXPECT_EQ(fs::path(shortcut->target), dir / "qel-ai.exe");
  EXPECT_EQ(fs::path(shortcut->icon), dir / "qel-ai.exe");
  EXPECT_EQ(shortcut->icon_index, 0);
  EXPECT_EQ(shortcut->description, wide(qel::config::description));

  const std::wstring key = uninstall_key();
  const std::wstring uninstaller = L"\"" + (dir / uninstaller_name).native() + L"\"";
  const auto value = [&](const wchar_t* name) {
    return registry_string(HKEY_CURRENT_USER, key, name).value_or(L"<missing>");
  };
  EXPECT_EQ(value(L"DisplayName"), product());
  EXPECT_EQ(value(L"DisplayVersion"), wide(qel::config::version));
  EXPECT_EQ(value(L"Publisher"), wide(qel::config::site_name));
  EXPECT_EQ(value(L"DisplayIcon"), (dir / "qel-ai.exe").native() + L",0");
  EXPECT_EQ(fs::path(value(L"InstallLocation")), dir);
  EXPECT_EQ(value(L"UninstallString"), uninstaller);
  EXPECT_EQ(value(L"QuietUninstallString"), uninstaller + L" /S _?=" + dir.native());
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  const auto size_kib = registry_number(HKEY_CURRENT_USER, key, L"EstimatedSize");
  ASSERT_TRUE(size_kib.has_value());
  EXPECT_NEAR(static_cast<double>(*size_kib), static_cast<double>(bytes) / 1024.0, 8.0);
  EXPECT_FALSE(registry_key_exists(HKEY_LOCAL_MACHINE, key)) << "nothing machine-wide";

  // The quiet command returns once all is removed.
  EXPECT_EQ(uninstall_quietly(), std::optional<DWORD>(0));
  expect_removed_by_waited_uninstaller();
  EXPECT_TRUE(fs::exists(known_folder(FOLDERID_LocalAppData) / "Programs"))
      << "the user's programs folder stays";
  const auto profile_after = profile_tree();
  EXPECT_EQ(profile_after, profile_before) << difference(profile_before, profile_after);
}

// An upgrade over a running program asks it to close, as closing its window would, before its
// files are replaced; so does the uninstaller before they are removed.
TEST_F(Installer, ARunningProgramIsClosedBeforeItsFilesAreReplacedOrRemoved) {
  ASSERT_EQ(install_silently(), std::optional<DWORD>(0));
  run_with_double();
  {
    const RunningProgram running;
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(install_silently(), std::optional<DWORD>(0));
    running.expect_closed_cleanly();
  }
  EXPECT_TRUE(same_content(install_dir() / "WebView2Loader.dll", own_dir() / "WebView2Loader.dll"))
      << "the upgrade replaced the files";

  run_with_double();
  {
    const RunningProgram running;
    ASSERT_FALSE(HasFatalFailure());
    uninstall();
    running.expect_closed_cleanly();
  }
  EXPECT_TRUE(wait_until(nothing_installed, removal_limit));
}

// An instance that does not close (here: one that holds the single-instance guard and has no
// window to close) stops a silent upgrade with an error, its files untouched.
TEST_F(Installer, AnInstanceThatDoesNotCloseStopsTheUpgradeAndNothingIsReplaced) {
  ASSERT_EQ(install_silently(), std::optional<DWORD>(0));
  run_with_double();
  const std::wstring guard_name = wide(qel::config::identifier) + L"-sim";
  const HANDLE guard = CreateMutexW(nullptr, TRUE, guard_name.c_str());
  ASSERT_NE(guard, nullptr);
  EXPECT_EQ(install_silently(), std::optional<DWORD>(installer_aborted));
  EXPECT_TRUE(same_content(install_dir() / "WebView2Loader.dll",
                           own_dir() / "webview2-double" / "WebView2Loader.dll"))
      << "the installed files were replaced";
  ReleaseMutex(guard);
  CloseHandle(guard);
}

// Without the WebView2 runtime the user is told before the wizard, and may open the runtime's
// download page; the installer downloads nothing and goes on.
TEST_F(Installer, WithoutTheWebView2RuntimeTheUserIsToldAndOfferedItsDownloadPage) {
  RegDeleteTreeW(HKEY_CURRENT_USER, webview2_client);
  const BrowserRecorder browser(scratch_ / "handed.txt");
  const StartedProgram setup(installer_file());
  ASSERT_TRUE(setup.started());
  HWND box = nullptr;
  ASSERT_TRUE(wait_until(
      [&] { return (box = window_with_text(setup.id(), L"WebView2")) != nullptr; }, appear_limit));
  const std::wstring text = texts_in(box);
  EXPECT_NE(text.find(product() + L" needs the Microsoft Edge WebView2 Runtime"),
            std::wstring::npos)
      << utf8(text);
  EXPECT_NE(text.find(L"download page"), std::wstring::npos) << utf8(text);
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
  EXPECT_EQ(browser.addresses(1), std::vector<std::string>{std::string(webview2_download_page)});
  EXPECT_TRUE(
      wait_until([&] { return window_with_text(setup.id(), L"Next") != nullptr; }, appear_limit))
      << "the wizard goes on";
}

// With the runtime registered for the user, the wizard opens with no message.
TEST_F(Installer, WithTheWebView2RuntimeTheWizardOpensWithoutAMessage) {
  constexpr wchar_t version[] = L"120.0.2210.144";
  ASSERT_EQ(
      RegSetKeyValueW(HKEY_CURRENT_USER, webview2_client, L"pv", REG_SZ, version, sizeof(version)),
      ERROR_SUCCESS);
  bool told = false;
  {
    const StartedProgram setup(installer_file());
    ASSERT_TRUE(setup.started());
    EXPECT_TRUE(wait_until(
        [&] {
          told = told || window_with_text(setup.id(), L"WebView2") != nullptr;
          return window_with_text(setup.id(), L"Next") != nullptr;
        },
        appear_limit));
  }
  EXPECT_FALSE(told);
  RegDeleteTreeW(HKEY_CURRENT_USER, webview2_client);
}

// A process the backend started from the installation folder and left running when the program
// exited keeps node.exe in use: an upgrade and the uninstaller end it after the program has
// closed, and then do their work.
TEST_F(Installer, WhatTheBackendLeftRunningIsEndedByAnUpgradeAndByTheUninstaller) {
  ASSERT_EQ(install_silently(), std::optional<DWORD>(0));
  for (const bool upgrade : {true, false}) {
    SCOPED_TRACE(upgrade ? "upgrade" : "uninstall");
    run_with_double();
    std::ofstream(install_dir() / "app" / "backend.mjs", std::ios::app) << leftover_starter;
    const fs::path log = scratch_ / (upgrade ? "upgrade.log" : "uninstall.log");
    const RunningProgram running;
    ASSERT_FALSE(HasFatalFailure());
    const HANDLE leftover = running.leftover();
    ASSERT_NE(leftover, nullptr) << "the backend started no other node.exe";
    if (upgrade) {
      EXPECT_EQ(install_silently({L"/LOG=" + log.native()}), std::optional<DWORD>(0));
    } else {
      const std::wstring command =
          registry_string(HKEY_CURRENT_USER, uninstall_key(), L"QuietUninstallString")
              .value_or(L"");
      // The log option before _?=, which must come last.
      const auto at = command.find(L" _?=");
      ASSERT_NE(at, std::wstring::npos) << utf8(command);
      const std::wstring with_log =
          command.substr(0, at) + L" /LOG=" + log.native() + command.substr(at);
      EXPECT_EQ(run_command_line(with_log, install_limit_ms), std::optional<DWORD>(0));
    }
    EXPECT_EQ(running.program.exit_code(exit_limit_ms), std::optional<DWORD>(0));
    EXPECT_EQ(WaitForSingleObject(leftover, 0), WAIT_OBJECT_0) << "the leftover still runs";
    CloseHandle(leftover);
    EXPECT_NE(read_log(log).find("node.exe (process "), std::string::npos) << read_log(log);
    if (upgrade) {
      EXPECT_TRUE(
          same_content(install_dir() / "WebView2Loader.dll", own_dir() / "WebView2Loader.dll"));
      EXPECT_TRUE(
          same_content(install_dir() / "app" / "backend.mjs", own_dir() / "app" / "backend.mjs"))
          << "the upgrade replaced the files";
      EXPECT_EQ(product_version(install_dir() / "qel-ai.exe"), wide(qel::config::version));
    } else {
      expect_removed_by_waited_uninstaller();
    }
  }
}

// A file the uninstaller could not remove (here one that a process outside the installation,
// which it may not end, holds open without letting it be deleted) makes the quiet uninstall fail
// and keeps the uninstaller and its entry for another try, which succeeds once the file is free.
TEST_F(Installer, AQuietUninstallThatLeavesAFileFailsAndCanBeRunAgain) {
  ASSERT_EQ(install_silently(), std::optional<DWORD>(0));
  const fs::path held = install_dir() / "app" / "backend.mjs";
  const HANDLE file = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(uninstall_quietly(), std::optional<DWORD>(uninstaller_left_files));
  CloseHandle(file);
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(install_dir() / uninstaller_name));
  EXPECT_TRUE(registry_key_exists(HKEY_CURRENT_USER, uninstall_key()));
  const std::string log = read_log(default_log_file());
  EXPECT_NE(log.find("could not remove " + utf8(held.native())), std::string::npos) << log;

  EXPECT_EQ(uninstall_quietly(), std::optional<DWORD>(0));
  expect_removed_by_waited_uninstaller();
}

// A silent installation without the WebView2 runtime installs nothing, ends with its own code
// and says why in the log: the default one in the temporary folder, or the one /LOG= names.
TEST_F(Installer, WithoutTheWebView2RuntimeASilentInstallStopsAndLogsWhy) {
  RegDeleteTreeW(HKEY_CURRENT_USER, webview2_client);
  const fs::path named = scratch_ / "named.log";
  const struct {
    std::vector<std::wstring> options;
    fs::path log;
  } cases[] = {{{}, default_log_file()}, {{L"/LOG=" + named.native()}, named}};
  for (const auto& each : cases) {
    SCOPED_TRACE(utf8(each.log.native()));
    std::error_code ignored;
    fs::remove(each.log, ignored);
    EXPECT_EQ(install_silently(each.options), std::optional<DWORD>(installer_no_webview2));
    EXPECT_TRUE(nothing_installed());
    const std::string log = read_log(each.log);
    EXPECT_NE(log.find("the Microsoft Edge WebView2 Runtime, which " +
                       std::string(qel::config::product_name) + " needs, is not installed"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string(webview2_download_page)), std::string::npos) << log;
  }
}

// An older version over a newer one (here: the entry says a newer one is installed, as its
// installer would have written) is refused unless /ALLOWDOWNGRADE asks for it.
TEST_F(Installer, AnOlderVersionReplacesANewerOneOnlyWhenAllowed) {
  ASSERT_EQ(install_silently(), std::optional<DWORD>(0));
  run_with_double();
  const std::wstring newer = newer_version();
  ASSERT_EQ(
      RegSetKeyValueW(HKEY_CURRENT_USER, uninstall_key().c_str(), L"DisplayVersion", REG_SZ,
                      newer.c_str(), static_cast<DWORD>((newer.size() + 1) * sizeof(wchar_t))),
      ERROR_SUCCESS);
  const fs::path log = scratch_ / "downgrade.log";
  EXPECT_EQ(install_silently({L"/LOG=" + log.native()}), std::optional<DWORD>(installer_downgrade));
  EXPECT_TRUE(same_content(install_dir() / "WebView2Loader.dll",
                           own_dir() / "webview2-double" / "WebView2Loader.dll"))
      << "the installed files were replaced";
  EXPECT_EQ(registry_string(HKEY_CURRENT_USER, uninstall_key(), L"DisplayVersion"), newer);
  EXPECT_NE(read_log(log).find("refused: version " + utf8(newer) + " is installed"),
            std::string::npos)
      << read_log(log);

  EXPECT_EQ(install_silently({L"/ALLOWDOWNGRADE"}), std::optional<DWORD>(0));
  EXPECT_TRUE(same_content(install_dir() / "WebView2Loader.dll", own_dir() / "WebView2Loader.dll"));
  EXPECT_EQ(registry_string(HKEY_CURRENT_USER, uninstall_key(), L"DisplayVersion"),
            wide(qel::config::version));
}

// The user's programs folder, when the installer made it, goes with the uninstall if nothing
// else is in it; another program's folder in it keeps it.
TEST_F(Installer, TheProgramsFolderTheInstallerMadeGoesWhenNothingElseIsInIt) {
  const fs::path programs = install_dir().parent_path();
  for (const bool other_program : {false, true}) {
    SCOPED_TRACE(other_program ? "another program in it" : "nothing else in it");
    std::error_code error;
    fs::remove(programs, error);
    ASSERT_FALSE(fs::exists(programs)) << "the programs folder has something in it";
    ASSERT_EQ(install_silently(), std::optional<DWORD>(0));
    if (other_program) fs::create_directories(programs / "Other");
    EXPECT_EQ(uninstall_quietly(), std::optional<DWORD>(0));
    expect_removed_by_waited_uninstaller();
    EXPECT_TRUE(wait_until([&] { return fs::exists(programs) == other_program; }, removal_limit));
    EXPECT_EQ(fs::exists(programs), other_program);
    fs::remove(programs / "Other", error);
  }
  fs::create_directories(programs);
}

// A quiet uninstall keeps the user's data (the web view's and the backend's log).
TEST_F(Installer, AQuietUninstallKeepsTheUsersData) {
  const std::wstring identifier = wide(qel::config::identifier);
  const fs::path data[] = {known_folder(FOLDERID_LocalAppData) / identifier / "kept.txt",
                           known_folder(FOLDERID_RoamingAppData) / identifier / "kept.txt"};
  ASSERT_EQ(install_silently(), std::optional<DWORD>(0));
  for (const auto& file : data) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "the user's";
  }
  EXPECT_EQ(uninstall_quietly(), std::optional<DWORD>(0));
  expect_removed_by_waited_uninstaller();
  for (const auto& file : data) {
    EXPECT_TRUE(fs::exists(file)) << file.string();
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

// The uninstaller with its window asks whether to remove the user's data too (default: no), and
// does as told; the rest goes either way.
TEST_F(Installer, TheUninstallerAsksWhetherToRemoveTheUsersData) {
  const std::wstring identifier = wide(qel::config::identifier);
  const fs::path data[] = {known_folder(FOLDERID_LocalAppData) / identifier / "asked.txt",
                           known_folder(FOLDERID_RoamingAppData) / identifier / "asked.txt"};
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "remove it" : "keep it");
    ASSERT_EQ(install_silently(), std::optional<DWORD>(0));
    for (const auto& file : data) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "the user's";
    }
    // In place, so that this is the process that shows the wizard.
    std::wstring line =
        L"\"" + (install_dir() / uninstaller_name).native() + L"\" _?=" + install_dir().native();
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    ASSERT_NE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &started),
              FALSE)
        << "error " << GetLastError();
    CloseHandle(started.hThread);
    const auto click_next = [](HWND wizard) {
      PostMessageW(wizard, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(wizard, IDOK)));
    };
    HWND wizard = nullptr;
    HWND box = nullptr;
    EXPECT_TRUE(wait_until(
        [&] { return (wizard = window_with_text(started.dwProcessId, L"Uninstall")) != nullptr; },
        appear_limit));
    if (wizard != nullptr) click_next(wizard);
    EXPECT_TRUE(wait_until(
        [&] {
          return (box = window_with_text(started.dwProcessId, L"Also remove your")) != nullptr;
        },
        appear_limit));
    if (box != nullptr) {
      EXPECT_NE(texts_in(box).find(L"Choose No to keep it"), std::wstring::npos)
          << utf8(texts_in(box));
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(remove ? IDYES : IDNO, BN_CLICKED), 0);
    }
    EXPECT_TRUE(wait_until(
        [&] {
          const HWND button = GetDlgItem(wizard, IDOK);
          return text_of(button) == L"&Close" && IsWindowEnabled(button) != FALSE;
        },
        removal_limit));
    click_next(wizard);
    DWORD code = 1;
    if (WaitForSingleObject(started.hProcess, exit_limit_ms) != WAIT_OBJECT_0) {
      TerminateProcess(started.hProcess, 1);
      ADD_FAILURE() << "the uninstaller did not end";
    }
    GetExitCodeProcess(started.hProcess, &code);
    CloseHandle(started.hProcess);
    EXPECT_EQ(code, 0u);
    expect_removed_by_waited_uninstaller();
    for (const auto& file : data) {
      EXPECT_EQ(fs::exists(file), !remove) << file.string();
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  }
}

}  // namespace
