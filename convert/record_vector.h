#pragma once

// The vector kernel of decodeWellFormedRecord, written once for the SSSE3
// and the AVX2 units. Each includes this after its own headers, inside a
// region that builds the functions that follow for its instruction set, and
// supplies `Vec`, a value that holds the kernel's constants, with these
// member functions:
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

// Each unit's kernel, defined where it is built for its instruction set.
extern const RecordKernel kSsse3Kernel;
extern const RecordKernel kAvx2Kernel;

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

// The header of a line: its first eight pairs, and what they say.
template <class Vec, std::size_t kAddressBytes>
struct Header {
  static constexpr std::size_t kFirst = 4 + 2 * kAddressBytes;
  static constexpr std::uint32_t kCountAndAddress = (1U << kFirst) - (1U << 2);
  std::uint64_t pairs = 0;
  std::uint32_t notDigits = 0;
  int dataCount = 0;

  [[gnu::always_inline]] Header(const Vec& vec, const char* text) {
    pairs = vec.header(text, notDigits);
    dataCount = static_cast<int>((pairs >> 8) & 0xFF) - static_cast<int>(kAddressBytes) - 1;
  }
  // Byte k of the header is pair k: the address is pairs 2 on, most
  // significant first.
  std::uint32_t address() const {
    return static_cast<std::uint32_t>((__builtin_bswap64(pairs) << 16) >> (64 - 8 * kAddressBytes));
  }
  // Count and address are hex digits, and the data count is 1 to 32.
  bool usualShort() const {
    return static_cast<unsigned>(dataCount - 1) < kStep / 2 && (notDigits & kCountAndAddress) == 0;
  }
};

// The data of the line whose header is `header`, decoded to `out`: the
// line's length, its line feed included, or 0 unless the data are hex
// digits followed by a line feed. The line feed after the data: the
// checksum and a CR, or whatever else stands there, are never read. kLong:
// more than 32 data bytes, in several steps; else the caller made sure of
// a count of 1 to 32 and of kShortRecordReads bytes.
template <class Vec, std::size_t kAddressBytes, bool kLong>
[[gnu::always_inline]] inline std::size_t decodeData(const Vec& vec, const char* text,
                                                     const Header<Vec, kAddressBytes>& header, std::uint8_t* out) {
  constexpr std::size_t kFirst = Header<Vec, kAddressBytes>::kFirst;
  const std::size_t digits = 2 * static_cast<std::size_t>(header.dataCount);
  std::uint64_t notDigits = 0;
  if (!kLong && digits <= kStep / 2) {
    notDigits = vec.halfStep(text + kFirst, out) & lowBits(digits);
  } else {
    for (std::size_t at = 0; at < digits; at += kStep) {
      notDigits |= vec.step(text + kFirst + at, out + at / 2) & lowBits(std::min(digits - at, kStep));
      if (!kLong) break;
    }
  }
  const std::uint32_t after = vec.lineFeeds(text + kFirst + digits);
  if (notDigits != 0 || after == 0) return 0;
  return kFirst + digits + static_cast<std::size_t>(__builtin_ctz(after)) + 1;
}

// The kind's address width is a constant here: the header is read in
// straight-line code. kLong: more than 32 data bytes, in several steps.
template <class Vec, std::size_t kAddressBytes, bool kLong>
[[gnu::always_inline]] inline std::size_t decodeKind(const char* text, std::size_t available, DataRecord& record) {
  const Vec vec;
  const Header<Vec, kAddressBytes> header(vec, text);
  const int dataCount = header.dataCount;
  // Records without data, lines with other characters among their digits,
  // and lines near the end of what may be read are rare: the general path
  // takes them. Longer records go out of line, so that the usual one needs
  // no saved registers; it reads no more than decodeRecordOf made sure of.
  if (!kLong && static_cast<unsigned>(dataCount - 1) >= kStep / 2) {
    return dataCount > 0 ? decodeLongRecord<Vec, kAddressBytes>(text, available, record) : 0;
  }
  const std::size_t digits = 2 * static_cast<std::size_t>(dataCount);
  constexpr std::size_t kFirst = Header<Vec, kAddressBytes>::kFirst;
  const std::size_t reads = std::max(kFirst + digits + 16, kFirst + kStep * ((digits + kStep - 1) / kStep));
  if ((kLong && reads > available) || (header.notDigits & header.kCountAndAddress) != 0) return 0;
  const std::size_t length = decodeData<Vec, kAddressBytes, kLong>(vec, text, header, record.data.data());
  if (length == 0) return 0;
  record.address = header.address();
  record.kind = static_cast<RecordKind>(kAddressBytes - 2);
  record.dataCount = static_cast<std::int16_t>(dataCount);
  return length;
}

template <class Vec, std::size_t kAddressBytes>
[[gnu::noinline]] std::size_t decodeLongRecord(const char* text, std::size_t available, DataRecord& record) {
  return decodeKind<Vec, kAddressBytes, true>(text, available, record);
}

template <class Vec>
std::size_t decodeRecordOf(const char* text, std::size_t available, DataRecord& record) {
  if (available < kShortRecordReads || text[0] != 'S') return 0;
  switch (text[1]) {
    case '1': return decodeKind<Vec, 2, false>(text, available, record);
    case '2': return decodeKind<Vec, 3, false>(text, available, record);
    case '3': return decodeKind<Vec, 4, false>(text, available, record);
    default: return 0;
  }
}

// Where the next line starts, said without this line's length whenever it
// is the usual one: lines of one length follow each other, so the
// processor predicts the branch and starts on the next line while this one
// is decoded, where the length would have it wait for this line's line
// feed first (the loop runs in half the time). The empty statement keeps
// the compiler from making the branch a conditional move, which would wait
// for the length again.
[[gnu::always_inline]] inline std::size_t lengthAsUsual(std::size_t length, std::size_t& usualLength) {
  if (__builtin_expect(length != usualLength, 0)) {
    usualLength = length;
    asm volatile("" : "+r"(usualLength));
  }
  return usualLength;
}

// decodeRecordBatch for lines of one kind: the loop has no call inside, and
// keeps the kernel's constants in registers. Each line is the one that
// decodeKind takes, of 1 to 32 data bytes, at the image's position.
template <class Vec, std::size_t kAddressBytes>
[[gnu::always_inline]] inline void batchOfKind(const Vec& vec, RecordBatch& batch) {
  const char* text = batch.text;
  std::uint32_t* addresses = batch.addresses;
  std::uint8_t* image = batch.image;
  std::uint32_t position = batch.position;
  std::uint32_t lastAddress = batch.lastAddress;
  const char kKind = static_cast<char>('0' + kAddressBytes - 1);
  std::size_t usualLength = 0;  // of the lines so far
  while (text + kShortRecordReads <= batch.end && addresses != batch.addressesEnd && text[0] == 'S' &&
         text[1] == kKind) {
    const Header<Vec, kAddressBytes> header(vec, text);
    const std::uint32_t address = header.address();
    const auto count = static_cast<std::size_t>(header.dataCount);
    // The image's slack past its end takes a store of a whole step.
    if (!header.usualShort() || address != position || count > static_cast<std::size_t>(batch.imageEnd - image)) {
      break;
    }
    const std::size_t length = decodeData<Vec, kAddressBytes, false>(vec, text, header, image);
    if (length == 0) break;
    *addresses++ = lastAddress;
    lastAddress = address;
    image += count;
    // The position is a 32-bit counter: it wraps to 0 after 0xFFFFFFFF.
    position += static_cast<std::uint32_t>(count);
    text += lengthAsUsual(length, usualLength);
  }
  batch.text = text;
  batch.addresses = addresses;
  batch.image = image;
  batch.position = position;
  batch.lastAddress = lastAddress;
}

template <class Vec>
void decodeBatchOf(RecordBatch& batch) {
  const Vec vec;
  for (;;) {
    const char* before = batch.text;
    if (batch.end - before < static_cast<std::ptrdiff_t>(kShortRecordReads)) return;
    switch (before[1]) {
      case '1': batchOfKind<Vec, 2>(vec, batch); break;
      case '2': batchOfKind<Vec, 3>(vec, batch); break;
      case '3': batchOfKind<Vec, 4>(vec, batch); break;
      default: return;
    }
    if (batch.text == before) return;
  }
}

// The kernel on `Vec`, its functions built where this is instantiated.
template <class Vec>
constexpr RecordKernel kernelOf(const char* name) noexcept {
  return {name, decodeRecordOf<Vec>, decodeBatchOf<Vec>};
}

}  // namespace kernel
}  // namespace marvolix
