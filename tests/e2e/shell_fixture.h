// Starts the real program on the test's desktop with a home of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/desktop.h"
#include "tests/support/process.h"

namespace qel::test {

inline constexpr std::chrono::seconds window_timeout{30};
inline constexpr std::chrono::seconds exit_timeout{15};
inline const std::string main_window_title = "QEL AI";

class ShellTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(have_display()) << "end-to-end tests need a desktop: run them under "
                                   "scripts/with-desktop";
    ASSERT_TRUE(find_windows(main_window_title).empty()) << "another QEL AI window is open";
  }

  // The program, with HOME and the XDG folders inside this test's folder.
  Process start_shell(SpawnOptions options = {}) {
    const auto& home = home_.path();
    options.env.emplace("HOME", home.string());
    options.env.emplace("XDG_DATA_HOME", (home / "data").string());
    options.env.emplace("XDG_CONFIG_HOME", (home / "config").string());
    options.env.emplace("XDG_CACHE_HOME", (home / "cache").string());
    if (!options.output) options.output = home / "shell.log";
    return Process::start({QEL_EXE}, options);
  }

  std::string shell_log() const { return read_file(home_.path() / "shell.log"); }
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  TempDir home_;
};

}  // namespace qel::test
