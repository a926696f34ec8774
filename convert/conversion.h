#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "convert/chunk_workers.h"
#include "convert/image_writer.h"
#include "convert/line_reader.h"
#include "convert/progress.h"

namespace marvolix {

enum class ConversionResult { Completed, ReadFailed, WriteFailed };

// How a run shares out its work. The defaults suit the machine; tests force
// small chunks and several threads.
struct ConversionTuning {
  std::size_t readBlock = kDefaultReadBlock;       // one read on the caller's thread
  std::size_t chunkSize = 32 * std::size_t{1024};  // one read on a decoding thread
  unsigned threads = 0;                            // decoding threads; 0: two fewer than the processors, at most 6
  // Inputs read at offsets (files, block devices) from this size on are
  // decoded on several threads; all others on the caller's. Below it,
  // starting the threads costs more than they save.
  std::uint64_t parallelFrom = std::uint64_t{3} << 20;
  // How long the run waits for a worker's chunk before it decodes the chunk
  // itself: a loaded machine may hold a worker back for milliseconds.
  std::chrono::steady_clock::duration patience = std::chrono::microseconds(50);
  ChunkTestSeams seams;  // how the decoding threads read, and whether they are late
};

// The memory a run needs before its first line, taken ahead by
// reserveConversion so that a lack of it shows before the output is opened.
struct ConversionMemory;
struct ConversionMemoryDeleter {
  void operator()(ConversionMemory* memory) const;
};
using ConversionMemoryPtr = std::unique_ptr<ConversionMemory, ConversionMemoryDeleter>;

// The run's state, its read block, the image writer's blocks and
// the decoding workers' memory for `input`; nullptr when it cannot be had.
ConversionMemoryPtr reserveConversion(std::FILE* input, const ConversionTuning& tuning = {});

// One pass over `input`: per line, shows the progress line with the last
// record's address, then takes the line's record into the image. Stops at
// the first read or write failure; opens and closes no stream. On an
// interactive target the display ends with a line end.
ConversionResult runConversion(std::FILE* input, const ImageOutput& output, const ProgressTarget& progress,
                               const ConversionTuning& tuning = {});

// runConversion on the memory that reserveConversion took, with the
// tuning it was given.
ConversionResult runConversion(std::FILE* input, const ImageOutput& output, const ProgressTarget& progress,
                               ConversionMemoryPtr memory);

}  // namespace marvolix
