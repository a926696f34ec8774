#include "convert/record.h"

#include <algorithm>

// SSE2 is part of every x86-64 processor. MARVOLIX_SCALAR builds the plain
// code instead, which other processors use, so that it is tested too.
#if defined(__SSE2__) && !defined(MARVOLIX_SCALAR)
#define MARVOLIX_SSE2 1
#include <emmintrin.h>
#else
#define MARVOLIX_SSE2 0
#endif

namespace marvolix {
namespace {

template <typename Value>
constexpr std::array<Value, 256> makeDigitTable(Value otherwise) {
  std::array<Value, 256> table{};
  table.fill(otherwise);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<Value>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<Value>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<Value>(c - 'a' + 10);
  return table;
}

constexpr std::array<std::uint8_t, 256> kDigitValues = makeDigitTable<std::uint8_t>(0);
// For reading that must tell a digit from anything else: every other
// character sets a bit above the byte, whichever half of a pair it is.
constexpr std::array<std::uint16_t, 256> kStrictDigitValues = makeDigitTable<std::uint16_t>(0x100);

struct KindLayout {
  RecordKind kind;
  int addressBytes;  // the adjustment is one more: the checksum byte
};

std::optional<KindLayout> layoutFor(char kindChar) {
  switch (kindChar) {
    case '1': return KindLayout{RecordKind::S1, 2};
    case '2': return KindLayout{RecordKind::S2, 3};
    case '3': return KindLayout{RecordKind::S3, 4};
    default: return std::nullopt;
  }
}

std::uint8_t digitAt(std::string_view line, std::size_t pos) {
  return pos < line.size() ? kDigitValues[static_cast<unsigned char>(line[pos])] : 0;
}

std::uint8_t byteAt(std::string_view line, std::size_t pos) {
  return static_cast<std::uint8_t>(digitAt(line, pos) * 16 + digitAt(line, pos + 1));
}

#if MARVOLIX_SSE2
// Each byte of `c`: its hex digit value, 0 for any other character. Sets in
// `valid` the bytes that are hex digits. Signed compares on a biased value
// test each range with one compare.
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

// Decodes 16 digit pairs into 16 bytes; bit i of the result is set when
// character i is a hex digit. A record's data is nearly all of the tool's
// work and the scalar loop spends two table loads, a shift and an add on
// every byte; this does sixteen at once with the same rule (digits and
// letters of either case, everything else 0). bench/decode_benchmark.cpp
// measures both.
inline std::uint32_t decodeSixteenPairs(const char* digits, std::uint8_t* out) {
  __m128i validLow;
  __m128i validHigh;
  const __m128i low = digitValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digits)), validLow);
  const __m128i high = digitValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digits + 16)), validHigh);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(joinPairs(low), joinPairs(high)));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(validLow)) |
         static_cast<std::uint32_t>(_mm_movemask_epi8(validHigh)) << 16;
}
#endif

// Decodes `count` data bytes starting at digit position `first`. Pairs that
// lie wholly inside the line need no bounds check; only a short line reaches
// byteAt.
void decodeData(std::string_view line, std::size_t first, int count, std::uint8_t* out) {
  const std::size_t available = line.size() > first ? (line.size() - first) / 2 : 0;
  const std::size_t inside = std::min<std::size_t>(available, static_cast<std::size_t>(count));
  const char* digits = line.data() + first;
  std::size_t i = 0;
#if MARVOLIX_SSE2
  for (; i + 16 <= inside; i += 16) decodeSixteenPairs(digits + 2 * i, out + i);
#endif
  for (; i < inside; ++i) {
    out[i] = static_cast<std::uint8_t>(kDigitValues[static_cast<unsigned char>(digits[2 * i])] * 16 +
                                       kDigitValues[static_cast<unsigned char>(digits[2 * i + 1])]);
  }
  for (; i < static_cast<std::size_t>(count); ++i) out[i] = byteAt(line, first + 2 * i);
}

// The byte of two hex digits, or a value above 0xFF when either is none.
unsigned strictByteAt(const char* digits) {
  return (unsigned{kStrictDigitValues[static_cast<unsigned char>(digits[0])]} << 4) |
         kStrictDigitValues[static_cast<unsigned char>(digits[1])];
}

// Decodes `count` bytes of pairs that must all be hex digits; false if one
// is not. The pair at a time, for records too short for sixteen at once.
[[gnu::noinline]] bool decodeFewStrictly(const char* digits, std::size_t count, std::uint8_t* out) {
  unsigned seen = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned byte = strictByteAt(digits + 2 * i);
    seen |= byte;
    out[i] = static_cast<std::uint8_t>(byte);
  }
  return seen <= 0xFF;
}

[[gnu::always_inline]] inline bool decodeStrictly(const char* digits, std::size_t count, std::uint8_t* out) {
#if MARVOLIX_SSE2
  if (count >= 16) {
    std::uint32_t valid = 0xFFFFFFFF;
    for (std::size_t i = 0; i + 16 < count; i += 16) valid &= decodeSixteenPairs(digits + 2 * i, out + i);
    // The last sixteen, overlapping bytes already decoded when the count is
    // not a multiple of sixteen.
    valid &= decodeSixteenPairs(digits + 2 * (count - 16), out + count - 16);
    return valid == 0xFFFFFFFF;
  }
#endif
  return decodeFewStrictly(digits, count, out);
}

// The length of the line end at `text`, LF or CR LF, or 0 if there is none.
std::size_t lineEndAt(const char* text, std::size_t available) {
  if (available >= 1 && text[0] == '\n') return 1;
  if (available >= 2 && text[0] == '\r' && text[1] == '\n') return 2;
  return 0;
}

// The fast path for one kind. With the address width fixed, the header is
// read at fixed positions in straight-line code.
template <RecordKind kKind, std::size_t kAddressBytes>
std::size_t decodeWellFormed(const char* text, std::size_t available, DataRecord& record, std::uint8_t* out) {
  constexpr std::size_t kHeaderEnd = 4 + 2 * kAddressBytes;
  if (available < kHeaderEnd) return 0;
  unsigned seen = strictByteAt(text + 2);
  const std::size_t count = seen;
  std::uint32_t address = 0;
  for (std::size_t i = 0; i < kAddressBytes; ++i) {
    const unsigned byte = strictByteAt(text + 4 + 2 * i);
    seen |= byte;
    address = (address << 8) | byte;
  }
  if (seen > 0xFF || count < kAddressBytes + 1) return 0;
  const std::size_t digitsEnd = 4 + 2 * count;
  if (digitsEnd >= available) return 0;
  const std::size_t lineEnd = lineEndAt(text + digitsEnd, available - digitsEnd);
  if (lineEnd == 0) return 0;

  const std::size_t dataCount = count - kAddressBytes - 1;
  const char* data = text + kHeaderEnd;
  if (!decodeStrictly(data, dataCount, out) || strictByteAt(data + 2 * dataCount) > 0xFF) return 0;
  record.kind = kKind;
  record.address = address;
  record.dataCount = static_cast<std::int16_t>(dataCount);
  return digitsEnd + lineEnd;
}

}  // namespace

int hexDigitValue(char c) { return kDigitValues[static_cast<unsigned char>(c)]; }

bool decodeRecordLineInto(std::string_view line, DataRecord& record) {
  const std::optional<KindLayout> layout = line.size() >= 2 && line[0] == 'S' ? layoutFor(line[1]) : std::nullopt;
  if (!layout) return false;

  record.kind = layout->kind;
  record.dataCount = static_cast<std::int16_t>(byteAt(line, 2) - (layout->addressBytes + 1));
  record.address = 0;
  for (int i = 0; i < layout->addressBytes; ++i) {
    record.address = (record.address << 8) | byteAt(line, 4 + 2 * static_cast<std::size_t>(i));
  }
  const std::size_t firstDataDigit = 4 + 2 * static_cast<std::size_t>(layout->addressBytes);
  decodeData(line, firstDataDigit, record.dataLength(), record.data.data());
  return true;
}

std::optional<DataRecord> decodeRecordLine(std::string_view line) {
  DataRecord record;
  if (!decodeRecordLineInto(line, record)) return std::nullopt;
  return record;
}

std::size_t decodeWellFormedRecord(const char* text, std::size_t available, DataRecord& record, std::uint8_t* data) {
  if (available < 2 || text[0] != 'S') return 0;
  std::uint8_t* out = data != nullptr ? data : record.data.data();
  switch (text[1]) {
    case '1': return decodeWellFormed<RecordKind::S1, 2>(text, available, record, out);
    case '2': return decodeWellFormed<RecordKind::S2, 3>(text, available, record, out);
    case '3': return decodeWellFormed<RecordKind::S3, 4>(text, available, record, out);
    default: return 0;
  }
}

}  // namespace marvolix
