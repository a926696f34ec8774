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

// A stretch of usual record lines taken in one go, each record continuing
// the image where the one before it ended; the caller's state, moved on
// past every line taken.
struct RecordBatch {
  const char* text = nullptr;  // where the next line starts
  const char* end = nullptr;   // the end of the text that may be read
  // Each line taken stores here the address of the record before it, the
  // one its progress line shows, as long as there is room.
  std::uint32_t* addresses = nullptr;
  std::uint32_t* addressesEnd = nullptr;
  std::uint32_t lastAddress = 0;
  // A record's data go here: it ends at imageEnd at most, and a decoder may
  // write up to 32 bytes past it.
  std::uint8_t* image = nullptr;
  std::uint8_t* imageEnd = nullptr;
  std::uint32_t position = 0;  // the address of the byte at `image`
};

// Takes the lines at batch.text, as long as each is one that
// decodeWellFormedRecord decodes, with 1 to 32 data bytes, at batch.position,
// fitting the image: exactly what taking them one by one gives. Stops at
// the first other line, which is left to the caller. Does nothing where the
// processor has no vector kernel.
void decodeRecordBatch(RecordBatch& batch);

// Whether decodeRecordBatch takes any line on this processor.
bool recordBatchesTaken();

// One way of doing decodeWellFormedRecord. The plain kernel takes only lines
// of hex digits whose count ends them at LF or CR LF; the vector kernels
// take every line whose data lies before the line feed, and leave lines that
// end near `available` to the general decoder.
struct RecordKernel {
  using Decode = std::size_t (*)(const char* text, std::size_t available, DataRecord& record);
  using Batch = void (*)(RecordBatch& batch);
  const char* name;
  Decode decode;
  Batch batch;  // decodeRecordBatch with this kernel
};

// The kernels this processor runs, the plain one first; the fast path uses
// the last unless useRecordKernel chose another.
std::span<const RecordKernel> recordKernels();

// The names of every kernel a build may hold, whether or not this processor
// runs it.
inline constexpr const char* kRecordKernelNames[] = {"plain", "ssse3", "avx2"};

// Makes the kernel called `name` the fast path, for tests and measurements:
// before a run, never during one. False, and nothing changed, when this
// processor does not run it.
bool useRecordKernel(std::string_view name);

// The kernel of the fast path.
const RecordKernel& recordKernelInUse();

}  // namespace marvolix
