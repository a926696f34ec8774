#pragma once

#include <array>
#include <cstdint>

// The value of every byte as a hex digit, for the decoder's plain code.
namespace marvolix {

// A hex digit's value; every other character has kNotDigit, which sets a
// bit above the byte however a pair is combined.
inline constexpr std::uint16_t kNotDigit = 0x100;

constexpr std::array<std::uint16_t, 256> makeDigitTable() {
  std::array<std::uint16_t, 256> table{};
  table.fill(kNotDigit);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::uint16_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::uint16_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::uint16_t>(c - 'a' + 10);
  return table;
}

inline constexpr std::array<std::uint16_t, 256> kDigits = makeDigitTable();

}  // namespace marvolix
