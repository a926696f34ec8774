/*
 * Seeds temporary names; the odd multiplier keeps successive counter values distinct modulo 2^64.
 */
#include "app/output/temp_name.h"

namespace marvolix {

std::uint64_t temporarySeed(std::uint64_t clock, std::uint64_t process) {
  static std::uint64_t counter = 0;
  return clock ^ (process << 20) ^ (++counter * 0x9E3779B97F4A7C15ULL);
}

}  // namespace marvolix
