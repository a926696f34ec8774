#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>

#include "convert/block_ring.h"
#include "convert/record.h"

namespace marvolix {

// Where the image goes. `mayLeaveHoles` is set only for a regular file:
// long zero runs are then skipped with a forward seek, and the file system
// reads the hole back as zeros. Anything else (a pipe, a device) receives
// every zero byte.
//
// A regular file that already held `earlierLength` bytes is overwritten in
// place rather than emptied first, and none of those bytes may survive:
// before seeking over a gap that starts inside them, and at the end of the
// image, the writer cuts the file at its position with `cutFile`.
struct ImageOutput {
  std::FILE* stream = nullptr;
  bool mayLeaveHoles = false;
  std::uint64_t earlierLength = 0;
  bool (*cutFile)(std::FILE* stream, std::uint64_t length) = nullptr;
};

// Writes the filled blocks in a second thread, in order, while the caller
// fills the next one. The thread starts only with a block past the first
// that adds to the file's length: a small image, and one that overwrites an
// earlier file of at least its size, are written without it.
struct WriteBehind {
  BlockRing ring;
  std::thread thread;
  std::size_t next = 0;     // the block the caller fills
  bool wroteFirst = false;  // the first block went out without the thread
  bool failed = false;      // set by the thread before it closes the ring
  ~WriteBehind();
};

// The image state of one run. The image starts at the address of the first
// data record; writePosition is the address the next byte stands for, and
// its value 0 also means that no base is fixed yet. Bytes leave strictly in
// order, in large blocks; the output is never rewound.
struct ImageWriter {
  ImageOutput output;
  std::uint32_t lastAddress = 0;
  std::uint32_t writePosition = 0;
  std::uint64_t imageLength = 0;  // bytes handed over, written or skipped
  char* buffer = nullptr;         // the block being filled
  std::size_t bufferSize = 0;
  std::size_t used = 0;
  std::unique_ptr<WriteBehind> behind;
};

inline constexpr std::size_t kDefaultWriteBlock = 256 * std::size_t{1024};
// Zero runs at least this long are skipped on outputs that may hold holes.
inline constexpr std::uint64_t kHoleThreshold = 64 * std::uint64_t{1024};

ImageWriter makeImageWriter(const ImageOutput& output, std::size_t bufferSize = kDefaultWriteBlock);

// Takes one record into the image: notes its address, fixes the base if
// none is fixed, zero-fills up to its address when it lies above the write
// position, then appends its data. A record below the write position is
// appended where the output stands. Returns false once a write or seek fails.
bool addRecord(ImageWriter& writer, const DataRecord& record);

// Room for kMaxDataBytes at the end of the block, into which a decoder may
// write a record's data before addDecodedRecord takes it; nullptr when the
// block has less room left.
std::uint8_t* roomForData(ImageWriter& writer);

// addRecord for a record whose data was decoded into roomForData. The data
// stays where it is when the record continues the image, which saves its
// copy; otherwise it is first moved into `record`.
bool addDecodedRecord(ImageWriter& writer, DataRecord& record);

// Writes out everything still buffered and flushes the stream. Returns false
// if that or any earlier write or seek failed. Does not close the stream.
bool finishImage(ImageWriter& writer);

}  // namespace marvolix
