#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "convert/record.h"

namespace marvolix {

// Where the image goes: an empty regular file, a pipe or a device. With
// `mayLeaveHoles` (an empty regular file) long zero runs are seeked over and
// read back as zeros, and the writing thread, when one runs, sends the
// written bytes on to the device every few MiB; otherwise every zero byte
// is written.
// `mainThreadOnly`: every block is written by the caller's thread, never by
// a second one, so that a signal handler on that thread sees no write after
// it. `writeLock`, when set, is held around each block's write and seek, so
// that another thread (a console handler) can wait for a write to end.
struct ImageOutput {
  std::FILE* stream = nullptr;
  bool mayLeaveHoles = false;
  bool mainThreadOnly = false;
  std::mutex* writeLock = nullptr;
};

struct WriteBehind;  // the writing thread and its blocks
struct WriteBehindDeleter {
  void operator()(WriteBehind* behind) const;
};

// The image state of one run. The image starts at the address of the first
// data record; writePosition is the address the next byte stands for, and
// its value 0 also means that no base is fixed yet.
struct ImageWriter {
  std::uint32_t writePosition = 0;
  char* buffer = nullptr;  // the block being filled
  std::size_t bufferSize = 0;
  std::size_t used = 0;
  std::unique_ptr<WriteBehind, WriteBehindDeleter> behind;
};

// Records are copied into a block in chunks of this size; each block has as
// much room again past its end.
inline constexpr std::size_t kCopyChunk = 32;
static_assert(sizeof(DataRecord::data) % kCopyChunk == 0);

inline constexpr std::size_t kDefaultWriteBlock = 128 * std::size_t{1024};
// Zero runs at least this long are skipped on outputs that may hold holes.
inline constexpr std::uint64_t kHoleThreshold = 64 * std::uint64_t{1024};

ImageWriter makeImageWriter(const ImageOutput& output, std::size_t bufferSize = kDefaultWriteBlock);

// Takes one record into the image: fixes the base if none is fixed, zero-fills up to its address when it lies above the
// write position, then appends its data. A record below the write position is appended where the output stands. Returns
// false once a write or seek fails.
bool addRecord(ImageWriter& writer, const DataRecord& record);

// addRecord for a record at `address` with these data bytes.
bool addData(ImageWriter& writer, std::uint32_t address, const std::uint8_t* data, std::size_t length);

// Writes out everything still buffered and flushes the stream. Returns false
// if that or any earlier write or seek failed. Does not close the stream.
bool finishImage(ImageWriter& writer);

}  // namespace marvolix
