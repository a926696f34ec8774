#include "convert/chunk_decoder.h"

#include <algorithm>
#include <cstring>

#include "convert/image_writer.h"
#include "convert/progress.h"

namespace marvolix {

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
  const char* start = lines.text + lines.position;
  const std::size_t unread = lines.available - lines.position;
  if (const std::size_t length = decodeWellFormedRecord(start, unread, record)) {
    lines.position += length;
    return Line{std::string_view(start, length), true};
  }
  const auto* newline = static_cast<const char*>(std::memchr(start, '\n', unread));
  const std::size_t length = newline == nullptr ? unread : static_cast<std::size_t>(newline - start) + 1;
  lines.position = newline == nullptr ? lines.available : lines.position + length;
  return Line{std::string_view(start, std::min(length, kMaxUsefulLineLength)), false};
}

// Progress text at least as long as the chunk's lines of 38 bytes, records
// of 14 data bytes and more.
ChunkOutput makeChunkOutput(std::size_t chunkLength) {
  ChunkOutput out;
  out.textCapacity = chunkLength / 2;
  out.text = std::make_unique_for_overwrite<char[]>(out.textCapacity);
  out.recordsCapacity = chunkLength * 3 / 4;
  // Slack past the end for addData's reads past the data.
  out.records = std::make_unique_for_overwrite<std::uint8_t[]>(out.recordsCapacity + kCopyChunk);
  return out;
}

bool decodeChunk(ChunkLines lines, ChunkOutput& out) {
  out.textLength = 0;
  out.leadingLines = 0;
  out.recordsLength = 0;
  bool anyRecord = false;
  DataRecord record;
  while (const std::optional<Line> line = nextChunkLine(lines, record)) {
    if (out.textLength + kProgressLineLength > out.textCapacity) return false;
    formatProgressLine(out.text.get() + out.textLength, out.lastAddress);
    out.textLength += kProgressLineLength;
    if (!anyRecord) ++out.leadingLines;
    if (!line->decoded && !decodeRecordLineInto(line->text, record)) continue;
    const auto length = static_cast<std::size_t>(record.dataLength());
    if (out.recordsLength + sizeof(RecordEntry) + length > out.recordsCapacity) return false;
    const RecordEntry entry{record.address, static_cast<std::uint16_t>(length)};
    std::uint8_t* at = out.records.get() + out.recordsLength;
    std::memcpy(at, &entry, sizeof entry);
    std::memcpy(at + sizeof entry, record.data.data(), length);
    out.recordsLength += sizeof entry + length;
    out.lastAddress = record.address;
    anyRecord = true;
  }
  return true;
}

}  // namespace marvolix
