#include "convert/image_writer.h"

#include <algorithm>
#include <cstring>

namespace marvolix {
namespace {

bool flushBuffer(ImageWriter& writer) {
  const std::size_t written = std::fwrite(writer.buffer.get(), 1, writer.used, writer.output.stream);
  const bool ok = written == writer.used;
  writer.used = 0;
  return ok;
}

bool appendBytes(ImageWriter& writer, const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    if (writer.used == writer.bufferSize && !flushBuffer(writer)) return false;
    const std::size_t chunk = std::min(length, writer.bufferSize - writer.used);
    std::memcpy(writer.buffer.get() + writer.used, bytes, chunk);
    writer.used += chunk;
    bytes += chunk;
    length -= chunk;
  }
  return true;
}

bool appendZeros(ImageWriter& writer, std::uint64_t count) {
  while (count > 0) {
    if (writer.used == writer.bufferSize && !flushBuffer(writer)) return false;
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, writer.bufferSize - writer.used));
    std::memset(writer.buffer.get() + writer.used, 0, chunk);
    writer.used += chunk;
    count -= chunk;
  }
  return true;
}

// Moves the file position forward over all but the last zero of the run and
// writes that last zero for real, so the file always ends at the image's last
// byte and no truncate is needed. Seeks go in steps that fit a 32-bit long.
bool skipZeros(ImageWriter& writer, std::uint64_t count) {
  if (!flushBuffer(writer)) return false;
  constexpr std::uint64_t kStep = 1UL << 30;
  for (std::uint64_t left = count - 1; left > 0;) {
    const std::uint64_t step = std::min(left, kStep);
    if (std::fseek(writer.output.stream, static_cast<long>(step), SEEK_CUR) != 0) return false;
    left -= step;
  }
  return appendZeros(writer, 1);
}

bool fillGap(ImageWriter& writer, std::uint32_t address) {
  if (address <= writer.writePosition) return true;
  const std::uint64_t gap = address - writer.writePosition;
  writer.writePosition = address;
  if (writer.output.mayLeaveHoles && gap >= kHoleThreshold) return skipZeros(writer, gap);
  return appendZeros(writer, gap);
}

}  // namespace

ImageWriter makeImageWriter(ImageOutput output, std::size_t bufferSize) {
  ImageWriter writer;
  writer.output = output;
  writer.buffer = std::make_unique<std::uint8_t[]>(bufferSize);
  writer.bufferSize = bufferSize;
  return writer;
}

bool addRecord(ImageWriter& writer, const DataRecord& record) {
  writer.lastAddress = record.address;
  if (writer.writePosition == 0) writer.writePosition = record.address;
  if (!fillGap(writer, record.address)) return false;
  const int length = record.dataLength();
  // The position is a 32-bit counter: it wraps to 0 after 0xFFFFFFFF.
  writer.writePosition += static_cast<std::uint32_t>(length);
  return appendBytes(writer, record.data.data(), static_cast<std::size_t>(length));
}

bool finishImage(ImageWriter& writer) {
  const bool flushed = flushBuffer(writer);
  return std::fflush(writer.output.stream) == 0 && flushed;
}

}  // namespace marvolix
