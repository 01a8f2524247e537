// Prints what the Windows kit makes of the folder this program runs from, one line each: the
// resource directory, its plain form, and the program "node" beside the executable.
#include <cstdio>
#include <exception>
#include <string>

#include "kit/core/plain_path.h"
#include "kit/process.h"
#include "kit/src/platform.h"

namespace {

void print(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int main() {
  try {
    const auto dir = kit::platform::resource_dir();
    if (!dir) return 1;
    print(*dir);
    print(kit::core::plain_form(*dir));
    const auto node = kit::ChildProcesses().beside_executable("node");
    if (!node) return 2;
    print(node->program());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "path_probe: %s\n", e.what());
    return 3;
  }
}
