/*
 * Writes files for tests, creating their parent folders first, and finds or signals processes by
 * path and pid.
 */
#include "tests/support/test_backend.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qel::testing_support {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::filesystem::path executable_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

bool process_exists(int pid) {
  return ::kill(pid, 0) == 0;
}

void kill_process(int pid) {
  // The check matters because kill treats 0 and negative numbers as process groups: 0 would end
  // the test's own group.
  if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace qel::testing_support
