// Starts the real program on the test's desktop with a home of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/desktop.h"
#include "tests/support/process.h"

namespace qel::test {

inline constexpr std::chrono::seconds window_timeout{30};
inline constexpr std::chrono::seconds exit_timeout{15};
inline const std::string main_window_title = "QEL AI";

// The splash page's colours as they reach the screen.
inline constexpr Rgb page_background{0x05, 0x05, 0x05};
inline constexpr Rgb emblem_gold{0xf4, 0xa0, 0x11};
inline constexpr Rgb emblem_light_gold{0xfb, 0xd1, 0x4b};
inline constexpr Rgb brand_text{0xf4, 0xf4, 0xf5};
inline constexpr Rgb highlight_gold{0xe2, 0xc2, 0x7a};
inline constexpr Rgb stopped_text{0xa1, 0xa1, 0xaa};
// The loading line's track: white at 8 % over the page background.
inline constexpr Rgb line_track{0x19, 0x19, 0x19};

class ShellTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(have_display()) << "end-to-end tests need a desktop: run them under "
                                   "scripts/with-desktop";
    ASSERT_TRUE(find_windows(main_window_title).empty()) << "another QEL AI window is open";
  }

  // The program, with HOME and the XDG folders inside this test's folder.
  Process start_shell(SpawnOptions options = {}) { return start_program(QEL_EXE, options); }

  // The program installed in this test's folder with a backend of the test's own: a copy of the
  // executable with `node` and the icons beside it and `backend` as app/backend.mjs.
  Process start_shell_with_backend(std::string_view backend, SpawnOptions options = {}) {
    return start_program(install_with_backend(backend), options);
  }

  // Installs that copy without starting it; returns its path.
  std::filesystem::path install_with_backend(std::string_view backend) {
    namespace fs = std::filesystem;
    const fs::path built(QEL_EXE);
    const fs::path dir = installed_exe().parent_path();
    fs::create_directories(dir / "app");
    fs::copy_file(built, dir / built.filename(), fs::copy_options::overwrite_existing);
    for (const char* beside : {"node", "icons"}) {
      if (!fs::exists(dir / beside)) fs::create_symlink(built.parent_path() / beside, dir / beside);
    }
    std::ofstream(dir / "app" / "backend.mjs", std::ios::binary | std::ios::trunc) << backend;
    return dir / built.filename();
  }

  // Where start_shell_with_backend installs the program.
  std::filesystem::path installed_exe() const {
    return home_.path() / "install" / std::filesystem::path(QEL_EXE).filename();
  }

  // A later start of the program at `exe` as a launcher makes it: with the launcher's variable
  // (`name`: XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID) set to `token` unless that is empty, and
  // neither of the two otherwise. Its output goes to later.log.
  std::optional<ExitStatus> start_later(const std::filesystem::path& exe, const std::string& name,
                                        const std::string& token) {
    SpawnOptions options;
    options.unset_env = {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"};
    if (!token.empty()) options.env[name] = token;
    options.output = home_.path() / "later.log";
    return start_program(exe, options).wait_for(window_timeout);
  }
  std::string later_log() const { return read_file(home_.path() / "later.log"); }

  // Where the program keeps backend.log with this test's XDG folders.
  std::filesystem::path backend_log() const {
    return home_.path() / "data" / "ai.qel.desktop" / "logs" / "backend.log";
  }

  Process start_program(const std::filesystem::path& exe, SpawnOptions options) {
    return start_command({exe.string()}, std::move(options));
  }

  // The same for a command that starts the program (`argv`), such as a program that sets up
  // where it runs.
  Process start_command(const std::vector<std::string>& argv, SpawnOptions options) {
    const auto& home = home_.path();
    options.env.emplace("HOME", home.string());
    options.env.emplace("XDG_DATA_HOME", (home / "data").string());
    options.env.emplace("XDG_CONFIG_HOME", (home / "config").string());
    options.env.emplace("XDG_CACHE_HOME", (home / "cache").string());
    if (!options.output) options.output = home / "shell.log";
    return Process::start(argv, options);
  }

  // A stand-in default browser and mail program in this test's XDG folders: a desktop entry
  // that appends each address it is started with to opened_log().
  void register_browser() const {
    namespace fs = std::filesystem;
    const auto& home = home_.path();
    fs::create_directories(home / "data" / "applications");
    fs::create_directories(home / "config");
    const auto script = home / "browser.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_log().string()
                          << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(home / "data" / "applications" / "qel-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
           "x-scheme-handler/mailto;\n";
    std::ofstream(home / "config" / "mimeapps.list")
        << "[Default Applications]\n"
           "x-scheme-handler/http=qel-test-browser.desktop\n"
           "x-scheme-handler/https=qel-test-browser.desktop\n"
           "x-scheme-handler/mailto=qel-test-browser.desktop\n";
  }
  std::filesystem::path opened_log() const { return home_.path() / "opened.log"; }

  std::string shell_log() const { return read_file(home_.path() / "shell.log"); }
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  TempDir home_;
};

}  // namespace qel::test
