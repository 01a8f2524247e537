// The sanitizer build catches errors of ours: each deliberate fault of `sanitizer_faults`, run
// with the options and suppressions every test runs with, is reported with the function it is
// in, and the program stops with a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

struct FaultCase {
  const char* fault;
  const char* report;
  const char* function;  // nullptr where the stack ends in a library without frame pointers
  bool stops_at_once;    // a leak is found at exit, after the program has gone on
};

TEST(SanitizerNet, ReportsEachFaultOfOursAndFails) {
  const std::vector<FaultCase> cases = {
      {"heap-overflow", "ERROR: AddressSanitizer: heap-buffer-overflow", "qel_fault_heap_overflow",
       true},
      {"leak", "ERROR: LeakSanitizer: detected memory leaks", "qel_fault_leak", false},
      // Its stack ends in g_malloc: a suppression that named GLib would hide it.
      {"glib-leak", "ERROR: LeakSanitizer: detected memory leaks", nullptr, false},
      {"signed-overflow", "runtime error: signed integer overflow", "qel_fault_signed_overflow",
       true},
  };
  for (const auto& c : cases) {
    const TempDir dir;
    SpawnOptions options;
    options.output = dir.path() / "output";
    auto process = Process::start({SANITIZER_FAULTS, c.fault}, options);
    const auto status = process.wait_for(120s);
    ASSERT_TRUE(status.has_value()) << c.fault;
    const auto output = read_file(dir.path() / "output");
    const bool failed = status->signal.has_value() || status->code.value_or(0) != 0;
    EXPECT_TRUE(failed) << c.fault << "\n" << output;
    EXPECT_NE(output.find(c.report), std::string::npos) << c.fault << "\n" << output;
    if (c.function != nullptr) {
      EXPECT_NE(output.find(c.function), std::string::npos) << c.fault << "\n" << output;
    }
    if (c.stops_at_once) {
      EXPECT_EQ(output.find("went on after the fault"), std::string::npos) << c.fault;
    }
  }
}

}  // namespace
}  // namespace qel::test
