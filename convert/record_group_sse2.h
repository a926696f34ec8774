#pragma once

#include <emmintrin.h>

#include <cstdint>

// decodeGroup with SSE2; included by record_group.h only.
namespace marvolix {

// Each byte of `c`: its digit value, 0 for anything else; `valid` marks the
// digits. Signed compares on a biased value test each range at once.
inline __m128i digitValues(__m128i c, __m128i& valid) {
  const __m128i isDigit = _mm_cmplt_epi8(_mm_add_epi8(c, _mm_set1_epi8(128 - '0')), _mm_set1_epi8(-128 + 10));
  const __m128i folded = _mm_or_si128(c, _mm_set1_epi8(0x20));  // 'A'-'F' to 'a'-'f'
  const __m128i isLetter = _mm_cmplt_epi8(_mm_add_epi8(folded, _mm_set1_epi8(128 - 'a')), _mm_set1_epi8(-128 + 6));
  valid = _mm_or_si128(isDigit, isLetter);
  // A digit's value is its low nibble; a letter's is that plus 9.
  const __m128i value = _mm_add_epi8(_mm_and_si128(c, _mm_set1_epi8(0x0F)), _mm_and_si128(isLetter, _mm_set1_epi8(9)));
  return _mm_and_si128(value, valid);
}

// Two digit values per 16-bit lane, the high digit in the low byte, to one
// byte per lane.
inline __m128i joinPairs(__m128i values) {
  return _mm_or_si128(_mm_and_si128(_mm_slli_epi16(values, 4), _mm_set1_epi16(0x00F0)), _mm_srli_epi16(values, 8));
}

inline std::uint32_t decodeGroup(const char* digits, std::uint8_t* out) {
  __m128i validLow;
  __m128i validHigh;
  const __m128i low = digitValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digits)), validLow);
  const __m128i high = digitValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digits + 16)), validHigh);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(joinPairs(low), joinPairs(high)));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(validLow)) |
         static_cast<std::uint32_t>(_mm_movemask_epi8(validHigh)) << 16;
}

}  // namespace marvolix
