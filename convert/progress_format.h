#pragma once

#include <cstdint>

#include "convert/progress.h"
#include "convert/simd.h"

// How the display writes addresses as text:
//   void formatAddress(char* digits, std::uint32_t address);
// the eight upper-case hex digits of `address` at `digits`, and
//   void formatFourLines(char* out, const std::uint32_t* addresses);
// the progress lines of four addresses at once, which may write up to 16
// bytes past the fourth line. With SSE2, which every x86-64 processor has
// (progress_format_sse2.h), or in plain code everywhere else
// (progress_format_plain.h); each is included here only.
namespace marvolix {

inline constexpr char kProgressPrefix[] = {'a', 'd', 'd', 'r', 'e', 's', 's', ' ', '=', ' '};

}  // namespace marvolix

#if MARVOLIX_SSE2
#include "convert/progress_format_sse2.h"
#else
#include "convert/progress_format_plain.h"
#endif
