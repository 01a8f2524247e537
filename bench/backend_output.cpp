// Benchmark: what a backend's flood of error output costs the shell.
//
// A generator run by the `node` beside this program writes N MiB to its standard error, either
// in lines of 80 bytes or as one line without a terminator, or N MiB of 80-byte lines that are
// not protocol lines to its standard output. The shell's reading, echoing and tailing (the
// child-process plugin and supervise_backend, on the display-less window shell) consumes it with
// its echo sent to /dev/null. Reported: the growth of this process's peak
// resident memory over the run and the throughput, next to `cat` piping the same generator's
// output to /dev/null in the same run. Goals: growth under 1 MiB, at least half of cat's rate.
//
// Usage: bench_backend_output [MiB]   (default 1024)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "config/config.h"
#include "kit/process.h"
#include "src/backend/supervise.h"
#include "tests/support/fake_platform.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  }
  return -1;
}

// Writes N MiB to standard error (fd 2) or standard output (fd 1), in 80-byte lines or as one
// line without a terminator. Output lines are not protocol lines: nothing starts with a token.
std::string generator(int fd, bool lines) {
  const std::string out = std::to_string(fd);
  std::string script =
      "import fs from 'node:fs';\n"
      "const total = Number(process.argv[2]) * 1024 * 1024;\n"
      "const block = Buffer.alloc(80 * 13107, 'x');\n";
  if (lines) script += "for (let i = 79; i < block.length; i += 80) block[i] = 10;\n";
  script += "let written = 0;\n";
  script += "for (; written + block.length <= total; written += block.length) {\n";
  script += "  fs.writeSync(" + out + ", block);\n}\n";
  script += "if (written < total) fs.writeSync(" + out + ", block.subarray(0, total - written));\n";
  return script;
}

struct Shape {
  const char* name;
  int fd;
  bool lines;
};

constexpr Shape shapes[] = {
    {"stderr-80-byte-lines", 2, true},
    {"stderr-one-line", 2, false},
    {"stdout-80-byte-lines", 1, true},
};

double seconds_since(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::stol(argv[1]) : 1024;
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path node = exe_dir / "node";
  char pattern[] = "/tmp/qel-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path work(pattern);

  auto context =
      qel::config::build_context(qel::config::Settings{}, qel::config::embedded_assets());
  if (!context) return 1;
  kit::fake::set_app_data_dir(work);
  auto app = kit::Builder().build(std::move(*context));
  if (!app) return 1;

  // The shell's echo goes to /dev/null, as for a program started from the desktop.
  const int saved_stderr = dup(STDERR_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  std::printf("%-22s %10s %12s %12s %14s\n", "shape", "MiB", "shell MiB/s", "cat MiB/s",
              "peak RSS +KiB");
  for (const Shape& shape : shapes) {
    const fs::path script = work / (std::string(shape.name) + ".mjs");
    std::ofstream(script) << generator(shape.fd, shape.lines);

    // A short warm-up run first: thread stacks and allocator arenas are set up once per process,
    // not per byte, and are not what this measures.
    {
      kit::Command warm_up(node);
      warm_up.arg(script.string()).arg("1");
      auto spawned = warm_up.spawn();
      if (!spawned) return 1;
      dup2(null_fd, STDERR_FILENO);
      qel::supervise_backend(app->handle(), std::move(spawned->events), work / "logs");
      dup2(saved_stderr, STDERR_FILENO);
    }

    const auto cat_begin = Clock::now();
    const std::string redirect = shape.fd == 2 ? " 2>&1 >/dev/null" : "";
    const std::string cat_command = node.string() + " " + script.string() + " " +
                                    std::to_string(mib) + redirect + " | cat >/dev/null";
    if (std::system(cat_command.c_str()) != 0) return 1;
    const double cat_seconds = seconds_since(cat_begin);

    // Reset the peak to the present size, so the peak afterwards shows this run's growth.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long rss_before = status_kib("VmRSS:");
    kit::Command command(node);
    command.arg(script.string()).arg(std::to_string(mib));
    const auto begin = Clock::now();
    auto spawned = command.spawn();
    if (!spawned) return 1;
    dup2(null_fd, STDERR_FILENO);
    qel::supervise_backend(app->handle(), std::move(spawned->events), work / "logs");
    dup2(saved_stderr, STDERR_FILENO);
    const double shell_seconds = seconds_since(begin);
    const long peak_after = status_kib("VmHWM:");
    const long growth = peak_after - rss_before;

    std::printf("%-22s %10ld %12.0f %12.0f %14ld\n", shape.name, mib,
                static_cast<double>(mib) / shell_seconds, static_cast<double>(mib) / cat_seconds,
                growth);
    std::fflush(stdout);
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
