#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace marvolix {

enum class RecordKind : std::uint8_t { S1, S2, S3 };

// The largest data count a record can carry: a count byte of 255 less the
// smallest adjustment (S1: two address bytes and the checksum byte).
inline constexpr int kMaxDataBytes = 252;

// No digit that decodeRecordLine reads lies at or past this position, so a
// caller may hand over just the first kMaxUsefulLineLength characters.
inline constexpr std::size_t kMaxUsefulLineLength = 512;

// One decoded S1, S2 or S3 line. dataCount is the count field less the
// kind's adjustment; when it is zero or negative the record has no data but
// its address still counts.
struct DataRecord {
  RecordKind kind = RecordKind::S1;
  std::uint32_t address = 0;
  std::int16_t dataCount = 0;
  // The first dataLength() bytes count; the room past kMaxDataBytes lets
  // digits be decoded sixteen pairs at a time.
  std::array<std::uint8_t, 256> data{};

  int dataLength() const { return dataCount > 0 ? dataCount : 0; }
};

// Value of one hexadecimal digit, either case; every other character is 0.
int hexDigitValue(char c);

// Decodes the record at the fixed positions of `line`: nothing unless it
// starts with "S1", "S2" or "S3". Validates nothing; positions past the end
// of the line read as '0'. Never reads outside `line`.
std::optional<DataRecord> decodeRecordLine(std::string_view line);

// decodeRecordLine into a record the caller keeps; returns whether the line
// is a data record, and sets `record` only then.
bool decodeRecordLineInto(std::string_view line, DataRecord& record);

// The fast path: when `text` starts with a usual record line, one whose
// data digits lie before its line feed, decodes it as decodeRecordLineInto
// does and returns its length, the line feed included; else 0, and the
// line is left to the general decoder. Reads only text[0, available).
std::size_t decodeWellFormedRecord(const char* text, std::size_t available, DataRecord& record);

// One way of doing decodeWellFormedRecord. The plain kernel takes only lines
// of hex digits whose count ends them at LF or CR LF; the vector kernels
// take every line whose data lies before the line feed, and leave lines that
// end near `available` to the general decoder.
struct RecordKernel {
  using Decode = std::size_t (*)(const char* text, std::size_t available, DataRecord& record);
  const char* name;
  Decode decode;
};

// The kernels this processor runs, the plain one first; the fast path uses
// the last, chosen once.
std::span<const RecordKernel> recordKernels();

}  // namespace marvolix
