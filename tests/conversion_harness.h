// The conversion run's test harness, for convert/conversion_test.cpp and
// convert/chunk_workers_test.cpp: a run on a text, what it gave, and the
// tunings that force one thread or chunks on several.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

#include "convert/conversion.h"

namespace marvolix::testing {

// What a run gave: its result, the image and the progress text.
struct Outcome {
  ConversionResult result = ConversionResult::Completed;
  std::string image;
  std::string progress;
};

// The run on these streams; the image is left in `output`.
Outcome runOn(std::FILE* input, std::FILE* output, const ConversionTuning& tuning = {}, bool holes = false);

// The run on `text` into a temporary file, and the image it wrote; into
// `output` instead when given, whose bytes are then not read.
Outcome convertText(const std::string& text, const ConversionTuning& tuning = {}, bool holes = false,
                    std::FILE* output = nullptr);

// On the caller's thread only, reading `readBlock` bytes at a time.
ConversionTuning oneThread(std::size_t readBlock = ConversionTuning{}.readBlock);

// Chunks of `chunkSize` bytes on `threads` decoding threads, whatever the
// input's size; with no patience the run decodes every chunk that is not
// ready the moment it is wanted, so that both ways mix in one run.
ConversionTuning chunked(std::size_t chunkSize, unsigned threads,
                         std::chrono::steady_clock::duration patience = ConversionTuning{}.patience);

void expectSame(const Outcome& expected, const Outcome& got);

}  // namespace marvolix::testing
