#include "convert/line_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "convert/system.h"

namespace marvolix {
namespace {

// Drops what exceeds the limit: with 510 of 512 characters held, five more add two. carryLength
// never passes the limit, so room cannot wrap.
void appendToCarry(LineReader& reader, const char* bytes, std::size_t length) {
  const std::size_t room = kMaxUsefulLineLength - reader.carryLength;
  const std::size_t kept = std::min(room, length);
  std::memcpy(reader.carry + reader.carryLength, bytes, kept);
  reader.carryLength += kept;
  reader.carrying = true;
}

std::string_view releaseCarry(LineReader& reader) {
  const std::string_view line(reader.carry, reader.carryLength);
  reader.carryLength = 0;
  reader.carrying = false;
  return line;
}

}  // namespace

LineReader makeLineReader(std::size_t blockSize) {
  LineReader reader;
  reader.block = makeReadBuffer(blockSize);
  reader.blockSize = reader.block.bytes != nullptr ? blockSize : 0;
  return reader;
}

void bindLineReader(LineReader& reader, std::FILE* stream) { reader.stream = stream; }

LineReader makeLineReader(std::FILE* stream, std::size_t blockSize) {
  LineReader reader = makeLineReader(blockSize);
  bindLineReader(reader, stream);
  return reader;
}

void lendUnread(const LineReader& reader, RecordBatch& batch) {
  batch.text = reader.block.bytes + reader.begin;
  batch.end = reader.block.bytes + reader.end;
}

void takeBatchText(LineReader& reader, const RecordBatch& batch) {
  reader.begin = static_cast<std::size_t>(batch.text - reader.block.bytes);
}

namespace {

// The line that no kernel took: by its line feed. Kept out of the per-line
// path of usual records.
[[gnu::noinline]] FoundLine findLineByLineFeed(const char* text, std::size_t available) {
  const auto* newline = static_cast<const char*>(std::memchr(text, '\n', available));
  const std::size_t length = newline == nullptr ? available : static_cast<std::size_t>(newline - text) + 1;
  return {Line{std::string_view(text, std::min(length, kMaxUsefulLineLength)), false}, length, newline != nullptr};
}

}  // namespace

FoundLine findLine(const char* text, std::size_t available, DataRecord& record) {
  if (const std::size_t length = decodeWellFormedRecord(text, available, record)) {
    return {Line{std::string_view(text, length), true}, length, true};
  }
  return findLineByLineFeed(text, available);
}

ChunkLines makeChunkLines(const char* text, std::size_t chunkLength, std::size_t available) {
  ChunkLines lines{text, chunkLength, available, 0};
  if (text[-1] != '\n') {
    const auto* newline = static_cast<const char*>(std::memchr(text, '\n', chunkLength));
    lines.position = newline == nullptr ? chunkLength : static_cast<std::size_t>(newline - text) + 1;
  }
  return lines;
}

// A line without a line feed in what was read runs to the end of the
// input, or past the overlap, which holds all of it that decoding reads.
std::optional<Line> nextChunkLine(ChunkLines& lines, DataRecord& record) {
  if (lines.position >= lines.chunkLength) return std::nullopt;
  const FoundLine found = findLine(lines.text + lines.position, lines.available - lines.position, record);
  lines.position = found.lineFeed ? lines.position + found.length : lines.available;
  return found.line;
}

// A line that the block's end cut is kept in the carry until its line feed
// comes; it was not decoded, as its start is gone from the block.
std::optional<Line> nextLine(LineReader& reader, DataRecord& record) {
  const char* start = reader.block.bytes + reader.begin;
  const std::size_t unread = reader.end - reader.begin;
  if (unread == 0) return std::nullopt;
  if (!reader.carrying) {
    // findLine, with its usual record spelled out: so the caller's test of
    // `decoded` folds away on that path.
    if (const std::size_t length = decodeWellFormedRecord(start, unread, record)) {
      reader.begin += length;
      return Line{std::string_view(start, length), true};
    }
    const FoundLine found = findLineByLineFeed(start, unread);
    if (found.lineFeed) {
      reader.begin += found.length;
      return found.line;
    }
    appendToCarry(reader, start, unread);
    reader.begin = reader.end;
    return std::nullopt;
  }
  const auto* newline = static_cast<const char*>(std::memchr(start, '\n', unread));
  const std::size_t length = newline == nullptr ? unread : static_cast<std::size_t>(newline - start) + 1;
  appendToCarry(reader, start, length);
  reader.begin += length;
  if (newline == nullptr) return std::nullopt;
  return Line{releaseCarry(reader), false};
}

// One read takes what the input has ready, so lines that trickle in from a
// pipe are shown as they come; fread would wait for a whole block.
FillResult fillLineReader(LineReader& reader) {
  reader.begin = 0;
  const long got = system::readSome(reader.stream, reader.block.bytes, reader.blockSize);
  reader.end = got > 0 ? static_cast<std::size_t>(got) : 0;
  reader.bytesRead += reader.end;
  if (got > 0) return FillResult::Filled;
  return got == 0 ? FillResult::EndOfInput : FillResult::ReadFailed;
}

std::optional<std::string_view> takeFinalLine(LineReader& reader) {
  if (!reader.carrying) return std::nullopt;
  return releaseCarry(reader);
}

}  // namespace marvolix
