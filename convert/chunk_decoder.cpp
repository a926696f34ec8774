#include "convert/chunk_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "convert/progress.h"

namespace marvolix {

// Room for the progress text of lines of 38 bytes and more, and for the
// records of S1 lines of 14 data bytes or more, a span each.
bool makeChunkOutput(ChunkOutput& out, std::size_t chunkLength) {
  out.textCapacity = chunkLength / 2;
  out.text.reset(new (std::nothrow) char[out.textCapacity]);
  out.spanCapacity = chunkLength / 38 + 1;
  out.spans.reset(new (std::nothrow) Span[out.spanCapacity]);
  out.byteCapacity = chunkLength * 5 / 8;
  out.bytes.reset(new (std::nothrow) std::uint8_t[out.byteCapacity]);
  return out.text && out.spans && out.bytes;
}

namespace {

// Appends the record's data to the last span when it starts where that one
// ends; else starts a span.
bool appendSpan(ChunkOutput& out, std::uint64_t& spanEnd, const DataRecord& record) {
  const auto length = static_cast<std::size_t>(record.dataLength());
  const bool extends = out.anyRecord && record.address == spanEnd;
  if (out.byteLength + length > out.byteCapacity || (!extends && out.spanCount == out.spanCapacity)) return false;
  if (extends) {
    out.spans[out.spanCount - 1].length += static_cast<std::uint32_t>(length);
  } else {
    out.spans[out.spanCount++] =
        Span{record.address, static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(out.byteLength)};
  }
  std::memcpy(out.bytes.get() + out.byteLength, record.data.data(), length);
  out.byteLength += length;
  spanEnd = std::uint64_t{record.address} + length;
  out.highestEnd = std::max(out.highestEnd, spanEnd);
  out.lastAddress = record.address;
  out.anyRecord = true;
  return true;
}

}  // namespace

bool decodeChunk(ChunkLines lines, ChunkOutput& out) {
  out.textLength = 0;
  out.leadingLines = 0;
  out.spanCount = 0;
  out.byteLength = 0;
  out.anyRecord = false;
  out.highestEnd = 0;
  std::uint64_t spanEnd = 0;
  DataRecord record;
  while (const std::optional<Line> line = nextChunkLine(lines, record)) {
    if (out.textLength + kProgressLineLength > out.textCapacity) return false;
    formatProgressLine(out.text.get() + out.textLength, out.lastAddress);
    out.textLength += kProgressLineLength;
    if (!out.anyRecord) ++out.leadingLines;
    if (!line->decoded && !decodeRecordLineInto(line->text, record)) continue;
    if (!appendSpan(out, spanEnd, record)) return false;
  }
  return true;
}

}  // namespace marvolix
