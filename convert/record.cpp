#include "convert/record.h"

#include <algorithm>

#include "convert/hex_digits.h"
#include "convert/record_group.h"
#include "convert/record_vector.h"
#include "convert/simd.h"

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

// Every kernel this build holds, the plain one first and the most capable
// last, and which of them this processor runs.
struct KernelChoice {
  RecordKernel kernels[3];
  std::size_t count = 0;
};

KernelChoice chooseKernels() noexcept {
  KernelChoice choice;
  choice.kernels[choice.count++] = {"plain", decodeRecordPlain, takeNoBatch};
#if MARVOLIX_SSSE3_KERNEL
  __builtin_cpu_init();
  if (__builtin_cpu_supports("ssse3")) choice.kernels[choice.count++] = kSsse3Kernel;
#endif
#if MARVOLIX_AVX2_KERNEL
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) choice.kernels[choice.count++] = kAvx2Kernel;
#endif
  return choice;
}

const KernelChoice kChoice = chooseKernels();

// The fast path: chosen at start-up, the most capable kernel this processor
// runs, unless useRecordKernel chose another before the run.
const RecordKernel* gInUse = &kChoice.kernels[kChoice.count - 1];

}  // namespace

std::span<const RecordKernel> recordKernels() { return {kChoice.kernels, kChoice.count}; }

bool useRecordKernel(std::string_view name) {
  for (const RecordKernel& kernel : recordKernels()) {
    if (name == kernel.name) {
      gInUse = &kernel;
      return true;
    }
  }
  return false;
}

const RecordKernel& recordKernelInUse() { return *gInUse; }

// Without vector kernels there is no choice to make: the plain kernel is
// called as it stands, and inlined into the caller's loop.
std::size_t decodeWellFormedRecord(const char* text, std::size_t available, DataRecord& record) {
#if MARVOLIX_SSSE3_KERNEL
  return gInUse->decode(text, available, record);
#else
  return decodeRecordPlain(text, available, record);
#endif
}

bool recordBatchesTaken() {
#if MARVOLIX_SSSE3_KERNEL
  return gInUse->batch != takeNoBatch;
#else
  return false;
#endif
}

void decodeRecordBatch(RecordBatch& batch) {
#if MARVOLIX_SSSE3_KERNEL
  gInUse->batch(batch);
#else
  takeNoBatch(batch);
#endif
}

}  // namespace marvolix
