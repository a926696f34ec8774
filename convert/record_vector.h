#pragma once

// The vector kernel of decodeWellFormedRecord, written once for the SSSE3
// and the AVX2 units. Each includes this after its own headers, inside a
// region that builds the functions that follow for its instruction set, and
// supplies `Vec`:
//   header(text, notDigits)   the first 8 pairs of digits, pair k in byte k;
//                             bit i of notDigits set where text[i] is no hex
//                             digit, for i below 16
//   step(digits, out)         64 digits to 32 bytes at out; returns bit i set
//                             where digits[i] is no hex digit
//   halfStep(digits, out)     the same for 32 digits to 16 bytes
//   lineFeeds(at)             bit i set where at[i] is '\n', of 16 bytes
// each reading at most 64 bytes; a character that is no hex digit reads as
// 0, as in the general decoder. The kernel takes a line whose count, address
// and data are hex digits, and finds its end by the first line feed after
// the data: a line feed among the digits would end the line early.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "convert/record.h"

namespace marvolix {

std::size_t decodeRecordSsse3(const char* text, std::size_t available, DataRecord& record);
std::size_t decodeRecordAvx2(const char* text, std::size_t available, DataRecord& record);

// The constants of both kernels, each twice over for the two halves of a
// 32-byte vector. Defined in record.cpp, out of the kernels' sight: they
// load them as they stand rather than build them in registers.
//
// For a character c, the byte byLow[c & 15] + byHigh[c >> 4] (saturating)
// has bit 7 set exactly when c is no hex digit, and otherwise the digit's
// value in its low half; a last lookup in lowHalf keeps that half, or gives
// 0 where bit 7 is set.
struct VectorTables {
  alignas(32) signed char byLow[32];
  alignas(32) signed char byHigh[32];
  alignas(32) signed char lowHalf[32];
  alignas(32) signed char halfMask[32];     // 15
  alignas(32) signed char lineFeed[32];     // '\n'
  alignas(32) signed char pairWeights[32];  // 16 for a pair's first digit, 1 for its second
};
extern const VectorTables kVectorTables;

// Each unit's Vec lies in its own unnamed namespace, so that the templates
// below, built for it, are the unit's own and never another's.
namespace kernel {

// Characters decoded in one step: 32 data bytes.
inline constexpr std::size_t kStep = 64;

// What a record of up to 32 data bytes may read: the S3 header, one step
// and the 16 bytes after it.
inline constexpr std::size_t kShortRecordReads = 12 + kStep + 16;

// The low `n` bits, for n from 1 to 64.
static inline std::uint64_t lowBits(std::size_t n) { return ~std::uint64_t{0} >> (64 - n); }

template <class Vec, std::size_t kAddressBytes>
std::size_t decodeLongRecord(const char* text, std::size_t available, DataRecord& record);

// The kind's address width is a constant here: the header is read in
// straight-line code. kLong: more than 32 data bytes, in several steps.
template <class Vec, std::size_t kAddressBytes, bool kLong>
[[gnu::always_inline]] inline std::size_t decodeKind(const char* text, std::size_t available, DataRecord& record) {
  constexpr std::size_t kFirst = 4 + 2 * kAddressBytes;
  constexpr std::uint32_t kCountAndAddress = (1U << kFirst) - (1U << 2);
  std::uint32_t headerNotDigits = 0;
  const std::uint64_t header = Vec::header(text, headerNotDigits);
  const int dataCount = static_cast<int>((header >> 8) & 0xFF) - static_cast<int>(kAddressBytes) - 1;
  const std::size_t digits = 2 * static_cast<std::size_t>(dataCount);
  // Records without data, lines with other characters among their digits,
  // and lines near the end of what may be read are rare: the general path
  // takes them. Longer records go out of line, so that the usual one needs
  // no saved registers; it reads no more than decodeRecordWith made sure of.
  if (!kLong && static_cast<unsigned>(dataCount - 1) >= kStep / 2) {
    return dataCount > 0 ? decodeLongRecord<Vec, kAddressBytes>(text, available, record) : 0;
  }
  const std::size_t reads = std::max(kFirst + digits + 16, kFirst + kStep * ((digits + kStep - 1) / kStep));
  if ((kLong && reads > available) || (headerNotDigits & kCountAndAddress) != 0) return 0;
  std::uint64_t notDigits = 0;
  if (!kLong && digits <= kStep / 2) {
    notDigits = Vec::halfStep(text + kFirst, record.data.data()) & lowBits(digits);
  } else {
    for (std::size_t at = 0; at < digits; at += kStep) {
      notDigits |= Vec::step(text + kFirst + at, record.data.data() + at / 2) & lowBits(std::min(digits - at, kStep));
      if (!kLong) break;
    }
  }
  // The line feed after the data: the checksum and a CR, or whatever else
  // stands there, are never read.
  const std::uint32_t after = Vec::lineFeeds(text + kFirst + digits);
  if (notDigits != 0 || after == 0) return 0;
  // Byte k of the header is pair k: the address is pairs 2 on, most
  // significant first.
  record.address = static_cast<std::uint32_t>((__builtin_bswap64(header) << 16) >> (64 - 8 * kAddressBytes));
  record.kind = static_cast<RecordKind>(kAddressBytes - 2);
  record.dataCount = static_cast<std::int16_t>(dataCount);
  return kFirst + digits + static_cast<std::size_t>(__builtin_ctz(after)) + 1;
}

template <class Vec, std::size_t kAddressBytes>
[[gnu::noinline]] std::size_t decodeLongRecord(const char* text, std::size_t available, DataRecord& record) {
  return decodeKind<Vec, kAddressBytes, true>(text, available, record);
}

template <class Vec>
[[gnu::always_inline]] inline std::size_t decodeRecordWith(const char* text, std::size_t available,
                                                           DataRecord& record) {
  if (available < kShortRecordReads || text[0] != 'S') return 0;
  switch (text[1]) {
    case '1': return decodeKind<Vec, 2, false>(text, available, record);
    case '2': return decodeKind<Vec, 3, false>(text, available, record);
    case '3': return decodeKind<Vec, 4, false>(text, available, record);
    default: return 0;
  }
}

}  // namespace kernel
}  // namespace marvolix
