#include "convert/progress.h"

#include <cstring>

namespace marvolix {
namespace {

void formatAddress(char* digits, std::uint32_t address) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; --i) {
    digits[i] = kHex[address & 0xF];
    address >>= 4;
  }
}

}  // namespace

// Formats straight into the buffer: a cached line patched in place and
// then copied makes the copy wait for the patch to land.
void showProgress(ProgressDisplay& display, std::uint32_t address) {
  if (display.used + kProgressLineLength > sizeof display.buffer) flushProgress(display);
  char* line = display.buffer + display.used;
  std::memcpy(line, "address = ", 10);
  formatAddress(line + 10, address);
  line[18] = '\r';
  display.used += kProgressLineLength;
}

void flushProgress(ProgressDisplay& display) {
  if (display.used > 0) std::fwrite(display.buffer, 1, display.used, display.stream);
  display.used = 0;
  std::fflush(display.stream);
}

}  // namespace marvolix
