#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/hex_digits.h"

// decodeGroup in plain code, for processors without SSE2; included by
// record_group.h only.
namespace marvolix {

inline std::uint32_t decodeGroup(const char* digits, std::uint8_t* out) {
  std::uint32_t valid = 0;
  for (std::size_t i = 0; i < kGroup; ++i) {
    const unsigned high = kDigits[static_cast<unsigned char>(digits[2 * i])];
    const unsigned low = kDigits[static_cast<unsigned char>(digits[2 * i + 1])];
    out[i] = static_cast<std::uint8_t>((high & 0x0F) << 4 | (low & 0x0F));
    valid |= static_cast<std::uint32_t>((high < kNotDigit) | (low < kNotDigit) << 1) << (2 * i);
  }
  return valid;
}

}  // namespace marvolix
