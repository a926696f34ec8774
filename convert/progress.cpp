#include "convert/progress.h"

#include <cstring>

namespace marvolix {
namespace {

// Four table lookups of two digits each rather than eight shifts in a row.
struct HexPairs {
  char digits[256][2];
};

constexpr HexPairs makeHexPairs() {
  constexpr char kHex[] = "0123456789ABCDEF";
  HexPairs pairs{};
  for (int i = 0; i < 256; ++i) {
    pairs.digits[i][0] = kHex[i >> 4];
    pairs.digits[i][1] = kHex[i & 0xF];
  }
  return pairs;
}

constexpr HexPairs kHexPairs = makeHexPairs();

void formatAddress(char* digits, std::uint32_t address) {
  for (std::size_t i = 0; i < 4; ++i) {
    std::memcpy(digits + 2 * i, kHexPairs.digits[(address >> (24 - 8 * i)) & 0xFF], 2);
  }
}

constexpr char kPrefix[] = {'a', 'd', 'd', 'r', 'e', 's', 's', ' ', '=', ' '};

}  // namespace

// Formats straight into the buffer: a cached line patched in place and
// then copied makes the copy wait for the patch to land.
void showProgress(ProgressDisplay& display, std::uint32_t address) {
  if (display.used + kProgressLineLength > sizeof display.buffer) flushProgress(display);
  char* line = display.buffer + display.used;
  std::memcpy(line, kPrefix, sizeof kPrefix);
  formatAddress(line + sizeof kPrefix, address);
  line[kProgressLineLength - 1] = '\r';
  display.used += kProgressLineLength;
}

void flushProgress(ProgressDisplay& display) {
  if (display.used > 0) std::fwrite(display.buffer, 1, display.used, display.stream);
  display.used = 0;
  std::fflush(display.stream);
}

}  // namespace marvolix
