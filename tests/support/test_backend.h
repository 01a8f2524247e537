// Helpers for tests that run small backends under the real `node` beside the test program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/process.h"

namespace qel::testing_support {

using qel::test::read_file;
using qel::test::TempDir;

void write_file(const std::filesystem::path& path, std::string_view bytes);
// The directory of the running test program, where the build places `node`.
[[nodiscard]] std::filesystem::path executable_dir();

// Whether the process `pid` still exists (a zombie counts as existing).
[[nodiscard]] bool process_exists(int pid);
void kill_process(int pid);

}  // namespace qel::testing_support
