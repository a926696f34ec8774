#pragma once

#include <array>
#include <cstdint>
#include <optional>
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
  std::array<std::uint8_t, kMaxDataBytes> data{};  // the first dataLength() bytes count

  int dataLength() const { return dataCount > 0 ? dataCount : 0; }
};

// Value of one hexadecimal digit, either case. Every other character,
// '0' included, is 0: nothing is ever rejected.
int hexDigitValue(char c);

// Decodes the record at the fixed positions of `line`. Yields nothing unless
// the line starts with "S1", "S2" or "S3". Validates nothing (no length,
// digit or checksum check); positions past the end of the line read as '0'.
// Never reads outside `line` and keeps no state.
std::optional<DataRecord> decodeRecordLine(std::string_view line);

// The same decoding into a record the caller keeps: returns whether the line
// is a data record, and sets `record` only then. The run uses it to reuse one
// record for every line instead of building and copying a new one.
bool decodeRecordLineInto(std::string_view line, DataRecord& record);

// The fast path for the lines nearly every file consists of: when `text`
// starts with a whole record of the usual shape ("S1", "S2" or "S3", a count
// that covers at least the address and the checksum, exactly that many
// pairs of hex digits, then LF or CR LF), decodes it into `record` and
// returns the line's length with its end. Returns 0 for anything else, and
// the caller decodes that line the general way. For a line it accepts, the
// record equals what decodeRecordLineInto gives, except that the data bytes
// go to `data` instead when it is given (room for kMaxDataBytes). Reads
// only text[0, available); on 0, `record` and `data` may be overwritten.
std::size_t decodeWellFormedRecord(const char* text, std::size_t available, DataRecord& record,
                                   std::uint8_t* data = nullptr);

}  // namespace marvolix
