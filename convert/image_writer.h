#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "convert/record.h"

namespace marvolix {

// Where the image goes, and what the writer may do there.
struct ImageOutput {
  std::FILE* stream = nullptr;  // an empty regular file, a pipe or a device
  // An empty regular file: long zero runs are seeked over, and the writing
  // thread sends the written bytes on to the device every few MiB.
  bool mayLeaveHoles = false;
  // Every block is written by the caller's thread, so that a signal handler
  // there sees no write after it.
  bool mainThreadOnly = false;
  // When set, held around each block's write and seek, so that another
  // thread (a console handler) can wait for a write to end.
  std::mutex* writeLock = nullptr;
};

struct WriteBehind;  // the writing thread and its blocks
struct WriteBehindDeleter {
  void operator()(WriteBehind* behind) const;
};

// The image state of one run; the image starts at the first data record's
// address.
struct ImageWriter {
  std::uint32_t writePosition = 0;                          // the address of the next byte; 0: no base fixed yet
  char* buffer = nullptr;                                   // the block being filled
  std::size_t bufferSize = 0;                               // its size
  std::size_t used = 0;                                     // the bytes filled so far
  std::unique_ptr<WriteBehind, WriteBehindDeleter> behind;  // the blocks, and their writing thread
};

// Records are copied into a block in chunks of this size; each block has as
// much room again past its end.
inline constexpr std::size_t kCopyChunk = 32;
static_assert(sizeof(DataRecord::data) % kCopyChunk == 0);

// The size of a block, written in one call.
inline constexpr std::size_t kDefaultWriteBlock = 128 * std::size_t{1024};
// Zero runs at least this long are skipped on outputs that may hold holes.
inline constexpr std::uint64_t kHoleThreshold = 64 * std::uint64_t{1024};

// A writer of blocks of `bufferSize` bytes, with no base fixed, its memory
// made whole but bound to no output yet; its `buffer` is nullptr when the
// memory cannot be had. It starts a writing thread only once the image is
// some blocks long.
ImageWriter makeImageWriter(std::size_t bufferSize = kDefaultWriteBlock);

// Binds a writer that has written nothing to `output`.
void bindImageWriter(ImageWriter& writer, const ImageOutput& output);

// makeImageWriter and bindImageWriter in one.
ImageWriter makeImageWriter(const ImageOutput& output, std::size_t bufferSize = kDefaultWriteBlock);

// Takes one record into the image: fixes the base if none is fixed, fills
// zeros up to its address if it lies above, appends its data; false once a write or seek fails.
bool addRecord(ImageWriter& writer, const DataRecord& record);

// addRecord for a record at `address` with these data bytes.
bool addData(ImageWriter& writer, std::uint32_t address, const std::uint8_t* data, std::size_t length);

// Whether stretches of bytes that end at most at `highestEnd` and hold
// `byteCount` bytes in all, each taken with addData, keep the position below
// 2^32: then each gives the bytes its records would give one by one.
bool staysBelowTheWrap(const ImageWriter& writer, std::uint64_t highestEnd, std::uint64_t byteCount);

// The room left in the block being filled, and the position there, for a
// kernel's batch to decode records into; and what the batch wrote.
void lendImageRoom(ImageWriter& writer, RecordBatch& batch);
void takeBatchImage(ImageWriter& writer, const RecordBatch& batch);

// Writes out what is buffered and flushes the stream; false if that or any
// earlier write or seek failed. Never closes the stream.
bool finishImage(ImageWriter& writer);

// Lets the caller and the writing thread look for each other's blocks for
// `spin` before they sleep: for a run with processors to spare, where
// waking a sleeper costs more. Before the first block.
void letImageWriterSpin(ImageWriter& writer, std::chrono::steady_clock::duration spin);

}  // namespace marvolix
