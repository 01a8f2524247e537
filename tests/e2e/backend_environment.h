// The backend's environment as a test backend sees it, compared with the program's own.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/support/process.h"

namespace qel::test {

// Writes its whole environment, NUL-separated, to QEL_DATA_DIR/environment.
inline constexpr std::string_view environment_backend = R"(
import fs from 'node:fs';
fs.mkdirSync(process.env.QEL_DATA_DIR, { recursive: true });
const lines = Object.entries(process.env).map(([name, value]) => `${name}=${value}`);
fs.writeFileSync(process.env.QEL_DATA_DIR + '/environment.tmp', lines.map((l) => l + '\0').join(''));
fs.renameSync(process.env.QEL_DATA_DIR + '/environment.tmp', process.env.QEL_DATA_DIR + '/environment');
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
)";

// What the program adds for its backend.
inline constexpr std::array<std::string_view, 6> backend_variables = {
    "QEL_APP_DIR", "QEL_DATA_DIR", "QEL_SITE", "QEL_SIGNIN_SITE", "QEL_VERSION", "QEL_PLATFORM"};

// A variable the test passes to the program, to be seen passed on.
inline constexpr std::string_view environment_marker = "QEL_TEST_MARKER";
inline constexpr std::string_view environment_marker_value = "passed on";

// How the program is started for the comparison: with the marker, and with no renderer named,
// so that the program makes its own choice.
inline SpawnOptions environment_test_options() {
  SpawnOptions options;
  options.unset_env.emplace_back("GSK_RENDERER");
  options.env[std::string(environment_marker)] = environment_marker_value;
  return options;
}

inline std::map<std::string, std::string> parse_environment(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream entries(text);
  for (std::string line; std::getline(entries, line, '\0');) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) out[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return out;
}

// The environment the backend wrote is exactly the program's (this test's own, started with
// environment_test_options() and the fixture's home folders) plus the six variables: nothing
// the window shell set for itself, such as the GTK renderer, reaches it.
inline void expect_program_environment_plus_backend_variables(const std::string& written) {
  auto received = parse_environment(written);
  std::map<std::string, std::string> expected;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) expected[text.substr(0, equals)] = text.substr(equals + 1);
  }
  expected.erase("GSK_RENDERER");
  expected[std::string(environment_marker)] = environment_marker_value;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    ASSERT_TRUE(received.contains(name)) << name;
    expected[name] = received[name];  // the fixture's own folders, checked by its other tests
  }
  for (const auto name : backend_variables) {
    const auto found = received.find(std::string(name));
    ASSERT_NE(found, received.end()) << name;
    EXPECT_FALSE(found->second.empty()) << name;
    received.erase(found);
  }
  EXPECT_EQ(received, expected);
  EXPECT_FALSE(received.contains("GSK_RENDERER"));
}

}  // namespace qel::test
