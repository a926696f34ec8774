#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "convert/read_buffer.h"
#include "convert/record.h"

namespace marvolix {

// Splits a byte stream into physical lines of any length, the line feed
// included, and a last line without one. A line keeps at most
// kMaxUsefulLineLength characters, so memory stays fixed.
struct LineReader {
  std::FILE* stream = nullptr;
  ReadBuffer block;
  std::size_t blockSize = 0;
  std::size_t begin = 0;  // unread bytes are block[begin, end)
  std::size_t end = 0;
  std::uint64_t bytesRead = 0;  // by every fill so far
  // The start of a line that the end of a block cut, kept until its end.
  char carry[kMaxUsefulLineLength];
  std::size_t carryLength = 0;
  bool carrying = false;
};

// A line; `decoded` when the reader found it by decoding it as a record.
struct Line {
  std::string_view text;
  bool decoded = false;
};

// The line that starts at a text, as findLine finds it.
struct FoundLine {
  Line line;               // its first kMaxUsefulLineLength bytes, unless decoded
  std::size_t length = 0;  // the bytes it takes of the text, its line feed included
  bool lineFeed = false;   // whether a line feed ends it within the text
};

// The one rule for finding a line in `available` bytes at `text`: a usual
// record line is found by decoding it into `record` (decodeWellFormedRecord);
// any other line by its line feed, or it runs to the end of the text; either
// is cut to kMaxUsefulLineLength bytes. For the line reader and for chunks.
FoundLine findLine(const char* text, std::size_t available, DataRecord& record);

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

enum class FillResult { Filled, EndOfInput, ReadFailed };

// Half the reads of 64 KiB, each with its own look-up in the system's file
// cache, for 64 KiB more (bench/README.md).
inline constexpr std::size_t kDefaultReadBlock = 128 * std::size_t{1024};

// A reader with a block of `blockSize` bytes, bound to no stream yet; its
// `block.bytes` is nullptr when the memory cannot be had.
LineReader makeLineReader(std::size_t blockSize);

// Binds a reader that has read nothing to `stream`.
void bindLineReader(LineReader& reader, std::FILE* stream);

// makeLineReader and bindLineReader in one.
LineReader makeLineReader(std::FILE* stream, std::size_t blockSize = kDefaultReadBlock);

// The unread text of the block, for the kernel's batch (not while a cut
// line is carried), and what the batch took of it.
void lendUnread(const LineReader& reader, RecordBatch& batch);
void takeBatchText(LineReader& reader, const RecordBatch& batch);

// Reads the next block: what the input has ready, up to the block's size.
FillResult fillLineReader(LineReader& reader);

// The next line that the block completes; nothing once the block is used
// up. A usual record line is found by decoding it, into `record`: its count
// says where it ends. Any other line is found by its line feed.
std::optional<Line> nextLine(LineReader& reader, DataRecord& record);

// After EndOfInput: the last line, if it had no line feed.
std::optional<std::string_view> takeFinalLine(LineReader& reader);

}  // namespace marvolix
