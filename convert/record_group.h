#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/simd.h"

// How the decoder turns digit pairs into bytes:
//   std::uint32_t decodeGroup(const char* digits, std::uint8_t* out);
// the 16 digit pairs at `digits` (32 characters, all read) to 16 bytes at
// `out`. Bit i of the result is set when character i is a hex digit; every
// other character counts as 0. With SSE2, which every x86-64 processor has
// (record_group_sse2.h), or in plain code everywhere else
// (record_group_plain.h); each is included here only.
namespace marvolix {

inline constexpr std::size_t kGroup = 16;  // pairs decoded at once

}  // namespace marvolix

#if MARVOLIX_SSE2
#include "convert/record_group_sse2.h"
#else
#include "convert/record_group_plain.h"
#endif
