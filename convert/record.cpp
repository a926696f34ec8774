#include "convert/record.h"

#include <algorithm>

#include "convert/record_vector.h"
#include "convert/simd.h"

// The most capable kernel a build may choose (1 plain, 2 SSSE3, 3 AVX2):
// test builds set a lower one to test each kernel whatever the machine.
#ifndef MARVOLIX_KERNEL_LIMIT
#define MARVOLIX_KERNEL_LIMIT 3
#endif

namespace marvolix {
namespace {

// What depends on the kind: everything else is the same for S1, S2 and S3.
struct KindLayout {
  RecordKind kind;
  std::size_t addressBytes;  // the adjustment is one more: the checksum byte
};

constexpr KindLayout kLayouts[] = {{RecordKind::S1, 2}, {RecordKind::S2, 3}, {RecordKind::S3, 4}};

const KindLayout* layoutOf(std::string_view line) {
  if (line.size() < 2 || line[0] != 'S') return nullptr;
  const auto index = static_cast<unsigned char>(line[1] - '1');
  return index < 3 ? &kLayouts[index] : nullptr;
}

// A hex digit's value; every other character has kNotDigit, which sets a
// bit above the byte however a pair is combined.
constexpr std::uint16_t kNotDigit = 0x100;

constexpr std::array<std::uint16_t, 256> makeDigitTable() {
  std::array<std::uint16_t, 256> table{};
  table.fill(kNotDigit);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::uint16_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::uint16_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::uint16_t>(c - 'a' + 10);
  return table;
}

constexpr std::array<std::uint16_t, 256> kDigits = makeDigitTable();

unsigned digitValue(char c) { return kDigits[static_cast<unsigned char>(c)] & 0x0F; }

// The byte of the two digits at `pair`, above 0xFF unless both are digits.
unsigned strictByte(const char* pair) {
  return unsigned{kDigits[static_cast<unsigned char>(pair[0])]} << 4 | kDigits[static_cast<unsigned char>(pair[1])];
}

std::uint8_t byteAt(std::string_view line, std::size_t pos) {
  const unsigned high = pos < line.size() ? digitValue(line[pos]) : 0;
  const unsigned low = pos + 1 < line.size() ? digitValue(line[pos + 1]) : 0;
  return static_cast<std::uint8_t>(high * 16 + low);
}

constexpr std::size_t kGroup = 16;  // pairs decoded at once

// The one pair-decoding kernel: the 16 digit pairs at `digits` (32
// characters, all read) to 16 bytes at `out`. Bit i of the result is set
// when character i is a hex digit; every other character counts as 0.
#if MARVOLIX_SSE2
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
#else
inline std::uint32_t decodeGroup(const char* digits, std::uint8_t* out) {
  std::uint32_t valid = 0;
  for (std::size_t i = 0; i < kGroup; ++i) {
    const unsigned high = kDigits[static_cast<unsigned char>(digits[2 * i])];
    const unsigned low = kDigits[static_cast<unsigned char>(digits[2 * i + 1])];
    out[i] = static_cast<std::uint8_t>((high & 0x0F) << 4 | (low & 0x0F));
    valid |= static_cast<std::uint32_t>((high < kNotDigit) | (low < kNotDigit) << 1) << (2 * i);
  }
  return valid;
}
#endif

// The bits of the first `pairs` pairs of a group.
constexpr std::uint32_t pairBits(std::size_t pairs) {
  return pairs >= kGroup ? 0xFFFFFFFF : (std::uint32_t{1} << (2 * pairs)) - 1;
}

// The usual line, decoded in whole groups: a count that covers the address
// and the checksum, exactly that many pairs of hex digits, then LF or CR LF.
// Returns the line's length, or 0. The address width is a constant here, so
// that the header is read in straight-line code.
template <std::size_t kAddressBytes>
std::size_t decodeWellFormed(const char* text, std::size_t available, RecordKind kind, DataRecord& record) {
  constexpr std::size_t kFirst = 4 + 2 * kAddressBytes;
  if (available < kFirst) return 0;
  unsigned seen = strictByte(text + 2);
  const std::size_t count = seen;
  std::uint32_t address = 0;
  // Unrolled, the address costs a twelfth less per S2 line.
#pragma GCC unroll 4
  for (std::size_t i = 0; i < kAddressBytes; ++i) {
    const unsigned byte = strictByte(text + 4 + 2 * i);
    seen |= byte;
    address = address << 8 | byte;
  }
  // Whole groups, the last reading on past the data into the checksum, the
  // line end and what follows: all of it must lie in the block.
  const std::size_t pairs = count - kAddressBytes - 1;
  const std::size_t checksum = 2 + 2 * count;
  if (seen > 0xFF || count <= kAddressBytes || kFirst + 2 * kGroup * ((pairs + kGroup - 1) / kGroup) > available ||
      checksum + 2 >= available || strictByte(text + checksum) > 0xFF) {
    return 0;
  }
  std::size_t length = checksum + 2;  // where the line end starts
  if (text[length] == '\r') ++length;
  if (length >= available || text[length] != '\n') return 0;

  std::uint8_t* out = record.data.data();
  std::uint32_t digits = 0xFFFFFFFF;
  std::size_t done = 0;
  for (; done + kGroup <= pairs; done += kGroup) digits &= decodeGroup(text + kFirst + 2 * done, out + done);
  if (done < pairs) digits &= decodeGroup(text + kFirst + 2 * done, out + done) | ~pairBits(pairs - done);
  if (digits != 0xFFFFFFFF) return 0;
  record.kind = kind;
  record.address = address;
  record.dataCount = static_cast<std::int16_t>(pairs);
  return length + 1;
}

}  // namespace

#define MARVOLIX_TWICE(...) \
  { __VA_ARGS__, __VA_ARGS__ }
const VectorTables kVectorTables = {
    MARVOLIX_TWICE(0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, -128, -128, -128, -128, -128, -128),
    MARVOLIX_TWICE(-128, -128, -128, 0, 0x79, -128, 0x79, -128, -128, -128, -128, -128, -128, -128, -128, -128),
    MARVOLIX_TWICE(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
    MARVOLIX_TWICE(15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15),
    MARVOLIX_TWICE(10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10),
    MARVOLIX_TWICE(16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1),
};
#undef MARVOLIX_TWICE

int hexDigitValue(char c) { return static_cast<int>(digitValue(c)); }

bool decodeRecordLineInto(std::string_view line, DataRecord& record) {
  const KindLayout* layout = layoutOf(line);
  if (layout == nullptr) return false;
  record.kind = layout->kind;
  record.dataCount = static_cast<std::int16_t>(byteAt(line, 2) - static_cast<int>(layout->addressBytes + 1));
  record.address = 0;
  for (std::size_t i = 0; i < layout->addressBytes; ++i) record.address = record.address << 8 | byteAt(line, 4 + 2 * i);

  // Groups that lie wholly inside the line, then pair by pair, where digits
  // past the end of the line read as '0'.
  const std::size_t first = 4 + 2 * layout->addressBytes;
  const auto count = static_cast<std::size_t>(record.dataLength());
  const std::size_t inside = line.size() > first ? (line.size() - first) / 2 : 0;
  std::size_t i = 0;
  for (; i + kGroup <= std::min(inside, count); i += kGroup) decodeGroup(line.data() + first + 2 * i, &record.data[i]);
  for (; i < count; ++i) record.data[i] = byteAt(line, first + 2 * i);
  return true;
}

std::optional<DataRecord> decodeRecordLine(std::string_view line) {
  DataRecord record;
  if (!decodeRecordLineInto(line, record)) return std::nullopt;
  return record;
}

namespace {

std::size_t decodeRecordPlain(const char* text, std::size_t available, DataRecord& record) {
  const KindLayout* layout = layoutOf(std::string_view(text, available));
  if (layout == nullptr) return 0;
  switch (layout->addressBytes) {
    case 2: return decodeWellFormed<2>(text, available, layout->kind, record);
    case 3: return decodeWellFormed<3>(text, available, layout->kind, record);
    default: return decodeWellFormed<4>(text, available, layout->kind, record);
  }
}

// The plain kernel's lines go one by one: a loop of its own gains little.
void takeNoBatch(RecordBatch&) {}

struct KernelChoice {
  RecordKernel kernels[3];
  std::size_t count = 0;
};

KernelChoice chooseKernels() noexcept {
  KernelChoice choice;
  choice.kernels[choice.count++] = {"plain", decodeRecordPlain, takeNoBatch};
#if MARVOLIX_SSSE3_KERNEL
  __builtin_cpu_init();
  if (MARVOLIX_KERNEL_LIMIT >= 2 && __builtin_cpu_supports("ssse3")) {
    choice.kernels[choice.count++] = kSsse3Kernel;
  }
#endif
#if MARVOLIX_AVX2_KERNEL
  if (MARVOLIX_KERNEL_LIMIT >= 3 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) {
    choice.kernels[choice.count++] = kAvx2Kernel;
  }
#endif
  return choice;
}

// Chosen once, at start-up, and constant from then on: read on every line,
// a constant costs no guard.
const KernelChoice kChoice = chooseKernels();
#if MARVOLIX_SSSE3_KERNEL
const RecordKernel::Decode kFastPath = kChoice.kernels[kChoice.count - 1].decode;
const RecordKernel::Batch kFastBatch = kChoice.kernels[kChoice.count - 1].batch;
#endif

}  // namespace

std::span<const RecordKernel> recordKernels() { return {kChoice.kernels, kChoice.count}; }

// Without vector kernels there is no choice to make: the plain kernel is
// called as it stands, and inlined into the caller's loop.
std::size_t decodeWellFormedRecord(const char* text, std::size_t available, DataRecord& record) {
#if MARVOLIX_SSSE3_KERNEL
  return kFastPath(text, available, record);
#else
  return decodeRecordPlain(text, available, record);
#endif
}

bool recordBatchesTaken() {
#if MARVOLIX_SSSE3_KERNEL
  return kFastBatch != takeNoBatch;
#else
  return false;
#endif
}

void decodeRecordBatch(RecordBatch& batch) {
#if MARVOLIX_SSSE3_KERNEL
  kFastBatch(batch);
#else
  takeNoBatch(batch);
#endif
}

}  // namespace marvolix
