// Deliberate faults for the sanitizer build's own check: each is a real error in code of ours
// that AddressSanitizer, LeakSanitizer or UBSan must report and stop at. The check runs this
// program with the suppressions and options the tests use, so a suppression or an option that
// hid errors of ours would make it fail.
// Usage: sanitizer_faults heap-overflow | leak | glib-leak | signed-overflow
#include <glib.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t block_size = 16;

// Keeps each fault out of the optimiser's reach: the compiler cannot prove what it holds.
char* volatile escaped = nullptr;
volatile int one = 1;

[[gnu::noinline]] void qel_fault_heap_overflow() {
  char* block = new char[block_size];
  escaped = block;
  escaped[block_size + static_cast<std::size_t>(one) - 1] = 'x';  // one past the end
  delete[] block;
}

[[gnu::noinline]] void qel_fault_leak() {
  escaped = new char[block_size];
  std::memset(escaped, 'x', block_size);
  escaped = nullptr;  // the only pointer to the block is gone
}

// Memory of GLib's allocator that our code forgets to free: a suppression that named GLib as
// a whole would hide it.
[[gnu::noinline]] void qel_fault_glib_leak() {
  escaped = g_strnfill(block_size, 'x');
  escaped = nullptr;
}

[[gnu::noinline]] int qel_fault_signed_overflow() {
  const int largest = INT_MAX;
  return largest + one;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view fault = argc == 2 ? argv[1] : "";
  if (fault == "heap-overflow") {
    qel_fault_heap_overflow();
  } else if (fault == "leak") {
    qel_fault_leak();
  } else if (fault == "glib-leak") {
    qel_fault_glib_leak();
  } else if (fault == "signed-overflow") {
    std::printf("%d\n", qel_fault_signed_overflow());
  } else {
    std::fputs("usage: sanitizer_faults heap-overflow|leak|glib-leak|signed-overflow\n", stderr);
    return 2;
  }
  // Reached only when the sanitizer let the fault pass (a leak is reported after this).
  std::puts("went on after the fault");
  return 0;
}
