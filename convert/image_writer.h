#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "convert/record.h"

namespace marvolix {

// Where the image goes. `mayLeaveHoles` is set only for a regular file that
// was just truncated: long zero runs are then skipped with a forward seek,
// and the file system reads the hole back as zeros. Anything else (a pipe, a
// device) receives every zero byte.
struct ImageOutput {
  std::FILE* stream = nullptr;
  bool mayLeaveHoles = false;
};

// The image state of one run. The image starts at the address of the first
// data record; writePosition is the address the next byte stands for, and
// its value 0 also means that no base is fixed yet. Bytes leave strictly in
// order, in large blocks; the output is never rewound.
struct ImageWriter {
  ImageOutput output;
  std::uint32_t lastAddress = 0;
  std::uint32_t writePosition = 0;
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t bufferSize = 0;
  std::size_t used = 0;
};

inline constexpr std::size_t kDefaultWriteBlock = 256 * 1024;
// Zero runs at least this long are skipped on outputs that may hold holes.
inline constexpr std::uint64_t kHoleThreshold = 64 * 1024;

ImageWriter makeImageWriter(ImageOutput output, std::size_t bufferSize = kDefaultWriteBlock);

// Takes one record into the image: notes its address, fixes the base if
// none is fixed, zero-fills up to its address when it lies above the write
// position, then appends its data. A record below the write position is
// appended where the output stands. Returns false once a write or seek fails.
bool addRecord(ImageWriter& writer, const DataRecord& record);

// Hands the buffered bytes to the stream and flushes it. Returns false if
// that fails. Does not close the stream.
bool finishImage(ImageWriter& writer);

}  // namespace marvolix
