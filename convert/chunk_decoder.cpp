#include "convert/chunk_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "convert/progress.h"

namespace marvolix {
namespace {

// A batch may write a step past the bytes it takes.
constexpr std::size_t kBatchSlack = 32;

}  // namespace

// Room for the progress text of lines of 38 bytes and more, and for the
// records of S1 lines of 14 data bytes or more, a span each.
bool makeChunkOutput(ChunkOutput& out, std::size_t chunkLength) {
  out.textCapacity = chunkLength / 2;
  out.text.reset(new (std::nothrow) char[out.textCapacity]);
  out.spanCapacity = chunkLength / 38 + 1;
  out.spans.reset(new (std::nothrow) Span[out.spanCapacity]);
  out.byteCapacity = chunkLength * 5 / 8;
  out.bytes.reset(new (std::nothrow) std::uint8_t[out.byteCapacity + kBatchSlack]);
  return out.text && out.spans && out.bytes;
}

namespace {

constexpr std::size_t kBatchLines = 64;  // lines' addresses gathered before their text is made

// The usual lines after the chunk's first record, taken by the kernel's
// loop while each continues the last span: lines that start in the chunk,
// whose text and bytes fit, below 2^32 (where a span would end), just as
// appendSpan would take them one by one.
void takeBatch(ChunkLines& lines, ChunkOutput& out, std::uint64_t& spanEnd) {
  std::uint32_t addresses[kBatchLines];
  const std::size_t textRoom = (out.textCapacity - out.textLength) / kProgressLineLength;
  constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;
  if (spanEnd >= kWrap) return;
  const std::uint64_t byteRoom = std::min<std::uint64_t>(out.byteCapacity - out.byteLength, kWrap - spanEnd);
  RecordBatch batch;
  batch.text = lines.text + lines.position;
  batch.end = lines.text + lines.chunkLength;  // no line it takes starts past the chunk
  batch.addresses = addresses;
  batch.addressesEnd = addresses + std::min(kBatchLines, textRoom);
  batch.lastAddress = out.lastAddress;
  batch.image = out.bytes.get() + out.byteLength;
  batch.imageEnd = batch.image + byteRoom;
  batch.position = static_cast<std::uint32_t>(spanEnd);
  decodeRecordBatch(batch);
  const auto count = static_cast<std::size_t>(batch.addresses - addresses);
  if (count == 0) return;
  formatProgressLines(out.text.get() + out.textLength, addresses, count);
  out.textLength += count * kProgressLineLength;
  const auto bytes = static_cast<std::size_t>(batch.image - (out.bytes.get() + out.byteLength));
  out.spans[out.spanCount - 1].length += static_cast<std::uint32_t>(bytes);
  out.byteLength += bytes;
  spanEnd += bytes;
  out.highestEnd = std::max(out.highestEnd, spanEnd);
  out.lastAddress = batch.lastAddress;
  lines.position = static_cast<std::size_t>(batch.text - lines.text);
}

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
  const bool batchesTaken = recordBatchesTaken();
  for (;;) {
    if (batchesTaken && out.anyRecord) takeBatch(lines, out, spanEnd);
    const std::optional<Line> line = nextChunkLine(lines, record);
    if (!line) break;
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
