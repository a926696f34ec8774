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

// A stretch of image bytes: records that each start where the one before
// ends, `length` bytes from `address` on, kept at `offset` in the chunk's
// byte buffer.
struct Span {
  std::uint32_t address;
  std::uint32_t length;
  std::uint32_t offset;
};

// What a chunk's lines give, decoded away from the run: the progress text
// of every line, and the records' data as spans beside their bytes.
struct ChunkOutput {
  std::unique_ptr<char[]> text;
  std::size_t textCapacity = 0;
  std::size_t textLength = 0;
  std::size_t leadingLines = 0;  // lines before the first record, whose address the run fills in
  std::unique_ptr<Span[]> spans;
  std::size_t spanCapacity = 0;
  std::size_t spanCount = 0;
  std::unique_ptr<std::uint8_t[]> bytes;  // every record's data, in order
  std::size_t byteCapacity = 0;
  std::size_t byteLength = 0;
  bool anyRecord = false;
  std::uint32_t lastAddress = 0;  // of the chunk's last record, if any
  std::uint64_t highestEnd = 0;   // the highest address + data count of a record
};

// Makes `out` room for a chunk of `chunkLength` bytes of usual records
// (more or shorter lines do not fit); false when the memory cannot be had.
bool makeChunkOutput(ChunkOutput& out, std::size_t chunkLength);

// Decodes every line of `lines` into `out`; false when they do not fit.
bool decodeChunk(ChunkLines lines, ChunkOutput& out);

}  // namespace marvolix
