#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "convert/line_reader.h"
#include "convert/record.h"

namespace marvolix {

// A chunk is read with the byte before it and this many bytes after it (or
// up to the end of the input): enough to decode a line that starts in the
// chunk and ends past it, and for the fast path's reads beyond a line.
inline constexpr std::size_t kChunkOverlap = kMaxUsefulLineLength + 64;

// The lines that start in one chunk: at its first byte when the byte before
// it is a line feed, else after its first line feed.
struct ChunkLines {
  const char* text = nullptr;  // the chunk's first byte
  std::size_t chunkLength = 0;
  std::size_t available = 0;  // bytes read from text on
  std::size_t position = 0;   // where the next line starts
};

// `text[-1]` is the byte before the chunk ('\n' for the input's first
// chunk); `available` reaches kChunkOverlap past the chunk, or the input's end.
ChunkLines makeChunkLines(const char* text, std::size_t chunkLength, std::size_t available);

// The next line that starts in the chunk, as nextLine gives it (its first
// kMaxUsefulLineLength bytes); nothing after the last.
std::optional<Line> nextChunkLine(ChunkLines& lines, DataRecord& record);

// What a chunk's lines give, decoded away from the run: the progress text
// of every line and the records, in order. Before the chunk's first record
// the lines show the address the run has reached: `leadingLines` of them,
// left for the run to fill in. Records that each start where the one before
// ends are kept as one run of bytes: taken into the image at once, a run
// gives the bytes its records give one by one, unless the write position
// wraps past 0xFFFFFFFF on the way, which `highestEnd` and `dataBytes` let
// the run rule out beforehand.
struct ChunkOutput {
  std::unique_ptr<char[]> text;
  std::size_t textCapacity = 0;
  std::size_t textLength = 0;
  std::size_t leadingLines = 0;
  // Each run as a RunEntry, then its data bytes.
  std::unique_ptr<std::uint8_t[]> records;
  std::size_t recordsCapacity = 0;
  std::size_t recordsLength = 0;
  std::size_t lastRun = 0;  // where the last RunEntry starts
  bool anyRecord = false;
  std::uint32_t lastAddress = 0;  // of the chunk's last record, if any
  std::uint64_t highestEnd = 0;   // the highest address + data count of a record
  std::uint64_t dataBytes = 0;    // of all records
};

struct RunEntry {
  std::uint32_t address;
  std::uint32_t length;
};

// Room for the output of a chunk of `chunkLength` bytes of usual records;
// more or shorter lines do not fit.
ChunkOutput makeChunkOutput(std::size_t chunkLength);

// Decodes every line of `lines` into `out`; false when they do not fit.
bool decodeChunk(ChunkLines lines, ChunkOutput& out);

}  // namespace marvolix
