#include "convert/progress.h"

#include <cstring>

namespace marvolix {
namespace {

constexpr std::size_t kFirstDigit = 10;

void formatAddress(char* digits, std::uint32_t address) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; --i) {
    digits[i] = kHex[address & 0xF];
    address >>= 4;
  }
}

}  // namespace

void showProgress(ProgressDisplay& display, std::uint32_t address) {
  if (address != display.formattedAddress) {
    formatAddress(display.line + kFirstDigit, address);
    display.formattedAddress = address;
  }
  if (display.used + kProgressLineLength > sizeof display.buffer) flushProgress(display);
  std::memcpy(display.buffer + display.used, display.line, kProgressLineLength);
  display.used += kProgressLineLength;
}

void flushProgress(ProgressDisplay& display) {
  if (display.used > 0) std::fwrite(display.buffer, 1, display.used, display.stream);
  display.used = 0;
  std::fflush(display.stream);
}

}  // namespace marvolix
