#include "convert/image_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "convert/block_ring.h"
#include "convert/system.h"

namespace marvolix {

// Blocks written by a second thread, in order, while the caller fills the
// next one. Without a thread (none could be started, or the image is small)
// the caller writes each block itself.
struct WriteBehind {
  BlockRing ring;
  system::Thread thread;
  ImageOutput output;
  std::size_t next = 0;         // the block the caller hands to the thread next
  std::size_t writtenHere = 0;  // blocks the caller wrote itself
  bool onOneProcessor = false;  // where a thread would only take turns with the caller
  bool failed = false;          // set by the thread before it closes the ring
  // Where the file stands, and where the bytes not yet sent on their way to
  // the device start; kept by whichever thread writes the blocks.
  std::uint64_t offset = 0;
  std::uint64_t writeOutFrom = 0;
  std::uint64_t notWrittenOut = 0;
};

namespace {

// Seeks go in steps that fit a 32-bit long.
bool seekForward(std::FILE* stream, std::uint64_t count) {
  constexpr std::uint64_t kStep = 1UL << 30;
  for (std::uint64_t left = count; left > 0;) {
    const std::uint64_t step = std::min(left, kStep);
    if (std::fseek(stream, static_cast<long>(step), SEEK_CUR) != 0) return false;
    left -= step;
  }
  return true;
}

// The writing thread sends the bytes written to a regular file on to the
// device in steps of this size while the run goes on, rather than leave
// them all to the end. The caller's thread does so only on a single
// processor, where the run waits for whatever the thread waits for: there
// the request can wait for the device's queue, but elsewhere the caller
// would wait with it.
constexpr std::uint64_t kWriteOutStep = std::uint64_t{4} << 20;

void writeOutInSteps(WriteBehind& behind) {
  if (!behind.output.mayLeaveHoles || behind.notWrittenOut < kWriteOutStep) return;
  system::startWriteOut(behind.output.stream, behind.writeOutFrom, behind.offset - behind.writeOutFrom);
  behind.writeOutFrom = behind.offset;
  behind.notWrittenOut = 0;
}

// An unbuffered stream can count a failed write as written and only set its
// error flag, so the flag is checked too.
bool writeBytes(const ImageOutput& output, const Block& block) {
  std::unique_lock<std::mutex> held;
  if (output.writeLock != nullptr) held = std::unique_lock<std::mutex>(*output.writeLock);
  std::FILE* stream = output.stream;
  return std::fwrite(block.bytes.get(), 1, block.length, stream) == block.length && std::ferror(stream) == 0 &&
         seekForward(stream, block.skipAfter);
}

bool writeBlock(WriteBehind& behind, const Block& block) {
  if (!writeBytes(behind.output, block)) return false;
  behind.offset += block.length + block.skipAfter;
  behind.notWrittenOut += block.length;
  return true;
}

// The writing thread: writes the blocks in turn. On a failure it closes the
// ring, which ends the caller's next wait.
void writeBlocks(void* argument) {
  WriteBehind& behind = *static_cast<WriteBehind*>(argument);
  for (std::size_t n = 0;; ++n) {
    const Block* block = waitFull(behind.ring, n);
    if (block == nullptr) return;
    const bool last = block->last;
    if (!writeBlock(behind, *block)) {
      behind.failed = true;
      closeRing(behind.ring);
      return;
    }
    markFree(behind.ring, n);
    writeOutInSteps(behind);
    if (last) return;
  }
}

// Passes the filled block to the writing thread and takes the next free one;
// without a thread, writes it here.
bool passFilledBlock(ImageWriter& writer, std::uint64_t skipAfter, bool last) {
  WriteBehind& behind = *writer.behind;
  Block& block = behind.ring.blocks[behind.next % behind.ring.blocks.size()];
  block.length = writer.used;
  block.skipAfter = skipAfter;
  block.last = last;
  writer.used = 0;
  // Starting a thread costs more than overlapping the first blocks saves, so
  // one is tried once, at the third block: a small image is written without.
  // On a single processor the thread would only take turns with the caller,
  // at a switch for every block.
  if (!behind.thread.running && behind.writtenHere == 2 && !last && !behind.output.mainThreadOnly &&
      !behind.onOneProcessor) {
    system::startThread(behind.thread, writeBlocks, &behind);
  }
  if (!behind.thread.running) {
    ++behind.writtenHere;
    if (!writeBlock(behind, block)) return false;
    if (behind.onOneProcessor) writeOutInSteps(behind);
    return true;
  }
  markFull(behind.ring, behind.next++);
  if (last) return true;
  const Block* next = waitFree(behind.ring, behind.next);
  if (next == nullptr) return false;
  writer.buffer = next->bytes.get();
  return true;
}

bool appendBytes(ImageWriter& writer, const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    if (writer.used == writer.bufferSize && !passFilledBlock(writer, 0, false)) return false;
    const std::size_t chunk = std::min(length, writer.bufferSize - writer.used);
    std::memcpy(writer.buffer + writer.used, bytes, chunk);
    writer.used += chunk;
    bytes += chunk;
    length -= chunk;
  }
  return true;
}

bool appendZeros(ImageWriter& writer, std::uint64_t count) {
  while (count > 0) {
    if (writer.used == writer.bufferSize && !passFilledBlock(writer, 0, false)) return false;
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, writer.bufferSize - writer.used));
    std::memset(writer.buffer + writer.used, 0, chunk);
    writer.used += chunk;
    count -= chunk;
  }
  return true;
}

// Seeks over all but the last zero of the run and writes that one for real,
// so the file always ends at the image's last byte.
bool skipZeros(ImageWriter& writer, std::uint64_t count) {
  return passFilledBlock(writer, count - 1, false) && appendZeros(writer, 1);
}

bool fillGap(ImageWriter& writer, std::uint32_t address) {
  if (address <= writer.writePosition) return true;
  const std::uint64_t gap = address - writer.writePosition;
  writer.writePosition = address;
  if (writer.behind->output.mayLeaveHoles && gap >= kHoleThreshold) return skipZeros(writer, gap);
  return appendZeros(writer, gap);
}

// A record that fixes the base, needs a gap filled before it, or does not
// fit into the block. Kept out of addRecord so that its common case stays
// small enough to be inlined.
[[gnu::noinline]] bool addRecordElsewhere(ImageWriter& writer, std::uint32_t address, const std::uint8_t* data,
                                          std::size_t length) {
  if (writer.writePosition == 0) writer.writePosition = address;
  if (!fillGap(writer, address)) return false;
  // The position is a 32-bit counter: it wraps to 0 after 0xFFFFFFFF.
  writer.writePosition += static_cast<std::uint32_t>(length);
  return appendBytes(writer, data, length);
}

}  // namespace

void WriteBehindDeleter::operator()(WriteBehind* behind) const {
  closeRing(behind->ring);
  system::joinThread(behind->thread);
  delete behind;
}

ImageWriter makeImageWriter(std::size_t bufferSize) {
  ImageWriter writer;
  writer.bufferSize = bufferSize;
  writer.behind.reset(new (std::nothrow) WriteBehind);
  if (writer.behind && makeBlocks(writer.behind->ring, bufferSize + kCopyChunk)) {
    writer.buffer = writer.behind->ring.blocks[0].bytes.get();
  }
  return writer;
}

void bindImageWriter(ImageWriter& writer, const ImageOutput& output) {
  writer.behind->output = output;
  writer.behind->onOneProcessor = system::processorCount() == 1;
}

ImageWriter makeImageWriter(const ImageOutput& output, std::size_t bufferSize) {
  ImageWriter writer = makeImageWriter(bufferSize);
  if (writer.buffer != nullptr) bindImageWriter(writer, output);
  return writer;
}

namespace {

[[gnu::always_inline]] inline bool addBytes(ImageWriter& writer, std::uint32_t address, const std::uint8_t* data,
                                            std::size_t length) {
  // Nearly every record starts where the one before it ended and fits into
  // the block: no gap to fill, no block to hand over.
  if (address == writer.writePosition && writer.used + length <= writer.bufferSize) {
    // In whole chunks, which the compiler turns into plain vector moves: a
    // call to memcpy costs more than the copy. The record's array and the
    // block's slack take the bytes past the data; the first chunk is copied
    // whatever the length, so that the usual record takes no loop.
    char* to = writer.buffer + writer.used;
    std::memcpy(to, data, kCopyChunk);
    for (std::size_t i = kCopyChunk; i < length; i += kCopyChunk) std::memcpy(to + i, data + i, kCopyChunk);
    writer.used += length;
    writer.writePosition += static_cast<std::uint32_t>(length);
    return true;
  }
  return addRecordElsewhere(writer, address, data, length);
}

}  // namespace

bool addRecord(ImageWriter& writer, const DataRecord& record) {
  return addBytes(writer, record.address, record.data.data(), static_cast<std::size_t>(record.dataLength()));
}

// Called once for many records' bytes: the general path's memcpy pays.
bool addData(ImageWriter& writer, std::uint32_t address, const std::uint8_t* data, std::size_t length) {
  return addRecordElsewhere(writer, address, data, length);
}

// From wherever it stands, the position never passes the highest end plus
// every byte.
bool staysBelowTheWrap(const ImageWriter& writer, std::uint64_t highestEnd, std::uint64_t byteCount) {
  const std::uint64_t from = std::max<std::uint64_t>(writer.writePosition, highestEnd);
  return from + byteCount < (std::uint64_t{1} << 32);
}

void lendImageRoom(ImageWriter& writer, RecordBatch& batch) {
  auto* block = reinterpret_cast<std::uint8_t*>(writer.buffer);
  batch.image = block + writer.used;
  batch.imageEnd = block + writer.bufferSize;
  batch.position = writer.writePosition;
}

void takeBatchImage(ImageWriter& writer, const RecordBatch& batch) {
  writer.used = static_cast<std::size_t>(batch.image - reinterpret_cast<std::uint8_t*>(writer.buffer));
  writer.writePosition = batch.position;
}

void letImageWriterSpin(ImageWriter& writer, std::chrono::steady_clock::duration spin) {
  writer.behind->ring.spin = spin;
}

bool finishImage(ImageWriter& writer) {
  const bool lastPassed = passFilledBlock(writer, 0, true);
  system::joinThread(writer.behind->thread);
  std::FILE* stream = writer.behind->output.stream;
  return lastPassed && !writer.behind->failed && std::fflush(stream) == 0 && std::ferror(stream) == 0;
}

}  // namespace marvolix
