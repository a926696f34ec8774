#include "convert/chunk_decoder.h"

#include <algorithm>
#include <cstring>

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

// Room for the progress text of lines of 38 bytes and more, and for the
// records of S1 lines of 14 data bytes or more, one run each.
ChunkOutput makeChunkOutput(std::size_t chunkLength) {
  ChunkOutput out;
  out.textCapacity = chunkLength / 2;
  out.text = std::make_unique_for_overwrite<char[]>(out.textCapacity);
  out.recordsCapacity = chunkLength * 5 / 8;
  out.records = std::make_unique_for_overwrite<std::uint8_t[]>(out.recordsCapacity);
  return out;
}

namespace {

// Appends the record's data to the last run when it starts where that one
// ends; else starts a run.
bool addToRuns(ChunkOutput& out, std::uint64_t& runEnd, const DataRecord& record) {
  const auto length = static_cast<std::size_t>(record.dataLength());
  const bool extends = out.anyRecord && record.address == runEnd;
  const std::size_t needed = length + (extends ? 0 : sizeof(RunEntry));
  if (out.recordsLength + needed > out.recordsCapacity) return false;
  std::uint8_t* at = out.records.get() + out.recordsLength;
  if (extends) {
    RunEntry run;
    std::memcpy(&run, out.records.get() + out.lastRun, sizeof run);
    run.length += static_cast<std::uint32_t>(length);
    std::memcpy(out.records.get() + out.lastRun, &run, sizeof run);
  } else {
    const RunEntry run{record.address, static_cast<std::uint32_t>(length)};
    out.lastRun = out.recordsLength;
    std::memcpy(at, &run, sizeof run);
    at += sizeof run;
  }
  std::memcpy(at, record.data.data(), length);
  out.recordsLength += needed;
  runEnd = std::uint64_t{record.address} + length;
  out.highestEnd = std::max(out.highestEnd, runEnd);
  out.dataBytes += length;
  out.lastAddress = record.address;
  out.anyRecord = true;
  return true;
}

}  // namespace

bool decodeChunk(ChunkLines lines, ChunkOutput& out) {
  out.textLength = 0;
  out.leadingLines = 0;
  out.recordsLength = 0;
  out.anyRecord = false;
  out.highestEnd = 0;
  out.dataBytes = 0;
  std::uint64_t runEnd = 0;
  DataRecord record;
  while (const std::optional<Line> line = nextChunkLine(lines, record)) {
    if (out.textLength + kProgressLineLength > out.textCapacity) return false;
    formatProgressLine(out.text.get() + out.textLength, out.lastAddress);
    out.textLength += kProgressLineLength;
    if (!out.anyRecord) ++out.leadingLines;
    if (!line->decoded && !decodeRecordLineInto(line->text, record)) continue;
    if (!addToRuns(out, runEnd, record)) return false;
  }
  return true;
}

}  // namespace marvolix
