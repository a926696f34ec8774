#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// formatAddress and formatFourLines in plain code, for processors without
// SSE2; included by progress_format.h only.
namespace marvolix {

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

inline constexpr HexPairs kHexPairs = makeHexPairs();

inline void formatAddress(char* digits, std::uint32_t address) {
  std::memcpy(digits, kHexPairs.digits[address >> 24], 2);
  std::memcpy(digits + 2, kHexPairs.digits[(address >> 16) & 0xFF], 2);
  std::memcpy(digits + 4, kHexPairs.digits[(address >> 8) & 0xFF], 2);
  std::memcpy(digits + 6, kHexPairs.digits[address & 0xFF], 2);
}

inline void formatFourLines(char* out, const std::uint32_t* addresses) {
  for (std::size_t i = 0; i < 4; ++i) formatProgressLine(out + i * kProgressLineLength, addresses[i]);
}

}  // namespace marvolix
