// The decoder kernel for processors with AVX2: thirty-two characters at a time.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "convert/record.h"
#include "convert/simd.h"

#if MARVOLIX_AVX2_KERNEL
#include <immintrin.h>

MARVOLIX_BEGIN_TARGET("avx2,bmi,bmi2")

#include "convert/record_vector.h"

namespace marvolix {
namespace {

inline __m256i load(const void* at) { return _mm256_loadu_si256(static_cast<const __m256i*>(at)); }

// packus works in each 128-bit half; the permutation puts the halves back
// in line order.
inline __m256i inLineOrder(__m256i packed) { return _mm256_permute4x64_epi64(packed, 0xD8); }

// The constants are loaded once per call of the kernel, or per batch of
// lines, and stay in registers.
struct Avx2 {
  __m256i byLow;
  __m256i byHigh;
  __m256i lowHalf;
  __m256i halfMask;
  __m256i pairWeights;
  __m128i lineFeed;

  Avx2()
      : byLow(load(kVectorTables.byLow)),
        byHigh(load(kVectorTables.byHigh)),
        lowHalf(load(kVectorTables.lowHalf)),
        halfMask(load(kVectorTables.halfMask)),
        pairWeights(load(kVectorTables.pairWeights)),
        lineFeed(_mm256_castsi256_si128(load(kVectorTables.lineFeed))) {}

  // The digit pairs of 32 characters, one per 16-bit lane: 16 times the
  // first digit's value plus the second's, a character that is no hex digit
  // counting as 0. Bit i of `notDigits` is set where character i is none.
  __m256i pairValues(__m256i c, std::uint32_t& notDigits) const {
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(c, 4), halfMask);
    const __m256i sum = _mm256_adds_epu8(_mm256_shuffle_epi8(byLow, c), _mm256_shuffle_epi8(byHigh, high));
    notDigits = static_cast<std::uint32_t>(_mm256_movemask_epi8(sum));
    return _mm256_maddubs_epi16(_mm256_shuffle_epi8(lowHalf, sum), pairWeights);
  }

  std::uint64_t header(const char* text, std::uint32_t& notDigits) const {
    const __m256i pairs = pairValues(load(text), notDigits);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(_mm256_packus_epi16(pairs, pairs))));
  }

  std::uint64_t step(const char* digits, std::uint8_t* out) const {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    const __m256i packed = _mm256_packus_epi16(pairValues(load(digits), first), pairValues(load(digits + 32), second));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), inLineOrder(packed));
    return first | std::uint64_t{second} << 32;
  }

  std::uint32_t halfStep(const char* digits, std::uint8_t* out) const {
    std::uint32_t notDigits = 0;
    const __m256i pairs = pairValues(load(digits), notDigits);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm256_castsi256_si128(inLineOrder(_mm256_packus_epi16(pairs, pairs))));
    return notDigits;
  }

  std::uint32_t lineFeeds(const char* at) const {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lineFeed)));
  }
};

}  // namespace

constinit const RecordKernel kAvx2Kernel = kernel::kernelOf<Avx2>("avx2");

}  // namespace marvolix

MARVOLIX_END_TARGET

#endif
