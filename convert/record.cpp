#include "convert/record.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marvolix {
namespace {

constexpr std::array<std::uint8_t, 256> makeDigitTable() {
  std::array<std::uint8_t, 256> table{};
  for (int c = '1'; c <= '9'; ++c) table[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::uint8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  return table;
}

constexpr std::array<std::uint8_t, 256> kDigitValues = makeDigitTable();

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

#if defined(__SSE2__)
// Decodes 16 digit pairs into 16 bytes. A record's data is nearly all of
// the tool's work and the scalar loop spends two table loads, a shift and an
// add on every byte; this does sixteen at once with the same rule (digits
// and letters of either case, everything else 0). bench/decode_benchmark.cpp
// measures both.
void decodeSixteenPairs(const char* digits, std::uint8_t* out) {
  const auto valuesOf = [](__m128i c) {
    const __m128i isDigit =
        _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
    const __m128i folded = _mm_or_si128(c, _mm_set1_epi8(0x20));  // 'A'-'F' to 'a'-'f'
    const __m128i isLetter =
        _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
    const __m128i digit = _mm_and_si128(_mm_sub_epi8(c, _mm_set1_epi8('0')), isDigit);
    const __m128i letter = _mm_and_si128(_mm_sub_epi8(folded, _mm_set1_epi8('a' - 10)), isLetter);
    const __m128i v = _mm_or_si128(digit, letter);
    // Each 16-bit lane holds a pair: high digit in its low byte.
    return _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v, 4), _mm_set1_epi16(0x00F0)), _mm_srli_epi16(v, 8));
  };
  const __m128i low = valuesOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digits)));
  const __m128i high = valuesOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digits + 16)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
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
#if defined(__SSE2__)
  for (; i + 16 <= inside; i += 16) decodeSixteenPairs(digits + 2 * i, out + i);
#endif
  for (; i < inside; ++i) {
    out[i] = static_cast<std::uint8_t>(kDigitValues[static_cast<unsigned char>(digits[2 * i])] * 16 +
                                       kDigitValues[static_cast<unsigned char>(digits[2 * i + 1])]);
  }
  for (; i < static_cast<std::size_t>(count); ++i) out[i] = byteAt(line, first + 2 * i);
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

}  // namespace marvolix
