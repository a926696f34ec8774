#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

// formatAddress and formatFourLines with SSE2; included by progress_format.h
// only.
namespace marvolix {

// Each byte of `nibbles` (0 to 15) as an upper-case hex digit: '0' + n, and
// 7 more from 10 on to reach 'A'.
inline __m128i hexDigits(__m128i nibbles) {
  const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8(7));
  return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
}

// All eight digits in one vector: a table lookup per pair costs twice the
// instructions.
inline void formatAddress(char* digits, std::uint32_t address) {
  const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(__builtin_bswap32(address)));
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(0x0F));
  const __m128i low = _mm_and_si128(bytes, _mm_set1_epi8(0x0F));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(digits), hexDigits(_mm_unpacklo_epi8(high, low)));
}

// The lines of four addresses at once, each the prefix, then its digits,
// then the carriage return. Writes up to 16 bytes past the fourth line.
inline void formatFourLines(char* out, const std::uint32_t* addresses) {
  __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(addresses));
  // Each address most significant byte first: swap the halves, then the
  // bytes of each half.
  bytes = _mm_shufflehi_epi16(_mm_shufflelo_epi16(bytes, 0xB1), 0xB1);
  bytes = _mm_or_si128(_mm_slli_epi16(bytes, 8), _mm_srli_epi16(bytes, 8));
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(0x0F));
  const __m128i low = _mm_and_si128(bytes, _mm_set1_epi8(0x0F));
  const __m128i firstTwo = hexDigits(_mm_unpacklo_epi8(high, low));
  const __m128i lastTwo = hexDigits(_mm_unpackhi_epi8(high, low));
  const __m128i prefix = _mm_loadu_si128(reinterpret_cast<const __m128i*>("address =       "));
  for (std::size_t i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * kProgressLineLength), prefix);
    out[i * kProgressLineLength + kProgressLineLength - 1] = '\r';
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + sizeof kProgressPrefix), firstTwo);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + kProgressLineLength + sizeof kProgressPrefix),
                   _mm_unpackhi_epi64(firstTwo, firstTwo));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * kProgressLineLength + sizeof kProgressPrefix), lastTwo);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * kProgressLineLength + sizeof kProgressPrefix),
                   _mm_unpackhi_epi64(lastTwo, lastTwo));
}

}  // namespace marvolix
