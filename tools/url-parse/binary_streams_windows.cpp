// On Windows the C library opens the standard streams in text mode: reading stops at byte 0x1A
// (Ctrl+Z, "end of file") and CR LF pairs are rewritten both ways. The tool reads and writes
// bytes, so its streams are switched to binary mode before main runs (_setmode, Microsoft's C
// runtime reference).
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

const bool binary_streams = [] {
  (void)_setmode(_fileno(stdin), _O_BINARY);
  (void)_setmode(_fileno(stdout), _O_BINARY);
  return true;
}();

}  // namespace
