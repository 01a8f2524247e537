// Helpers for tests that run small backends under the real `node` beside the test program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qel::testing_support {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file, or nothing when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// The directory of the running test program, where the build places `node`.
[[nodiscard]] std::filesystem::path executable_dir();

// Whether the process `pid` still exists (a zombie counts as existing).
[[nodiscard]] bool process_exists(int pid);
void kill_process(int pid);

}  // namespace qel::testing_support
