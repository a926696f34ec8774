// The decoder kernel for processors with SSSE3: sixteen characters at a time.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "convert/record.h"
#include "convert/simd.h"

#if MARVOLIX_SSSE3_KERNEL
#include <tmmintrin.h>

MARVOLIX_BEGIN_TARGET("ssse3")

#include "convert/record_vector.h"

namespace marvolix {
namespace {

inline __m128i load(const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); }

// The constants are loaded once per call of the kernel, or per batch of
// lines, and stay in registers.
struct Ssse3 {
  __m128i byLow;
  __m128i byHigh;
  __m128i lowHalf;
  __m128i halfMask;
  __m128i pairWeights;
  __m128i lineFeed;

  Ssse3()
      : byLow(load(kVectorTables.byLow)),
        byHigh(load(kVectorTables.byHigh)),
        lowHalf(load(kVectorTables.lowHalf)),
        halfMask(load(kVectorTables.halfMask)),
        pairWeights(load(kVectorTables.pairWeights)),
        lineFeed(load(kVectorTables.lineFeed)) {}

  // The digit pairs of 16 characters, one per 16-bit lane: 16 times the
  // first digit's value plus the second's, a character that is no hex digit
  // counting as 0. Bit i of `notDigits` is set where character i is none.
  __m128i pairValues(__m128i c, std::uint32_t& notDigits) const {
    const __m128i high = _mm_and_si128(_mm_srli_epi16(c, 4), halfMask);
    const __m128i sum = _mm_adds_epu8(_mm_shuffle_epi8(byLow, c), _mm_shuffle_epi8(byHigh, high));
    notDigits = static_cast<std::uint32_t>(_mm_movemask_epi8(sum));
    return _mm_maddubs_epi16(_mm_shuffle_epi8(lowHalf, sum), pairWeights);
  }

  std::uint32_t halfStep(const char* digits, std::uint8_t* out) const {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    const __m128i pairs = _mm_packus_epi16(pairValues(load(digits), first), pairValues(load(digits + 16), second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), pairs);
    return first | second << 16;
  }

  std::uint64_t header(const char* text, std::uint32_t& notDigits) const {
    const __m128i pairs = pairValues(load(text), notDigits);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(pairs, pairs)));
  }

  std::uint64_t step(const char* digits, std::uint8_t* out) const {
    return halfStep(digits, out) | std::uint64_t{halfStep(digits + 32, out + 16)} << 32;
  }

  std::uint32_t lineFeeds(const char* at) const {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(load(at), lineFeed)));
  }
};

}  // namespace

constinit const RecordKernel kSsse3Kernel = kernel::kernelOf<Ssse3>("ssse3");

}  // namespace marvolix

MARVOLIX_END_TARGET

#endif
