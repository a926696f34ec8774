#pragma once

#include <cstdio>

#include "convert/image_writer.h"

namespace marvolix {

enum class ConversionResult { Completed, ReadFailed, WriteFailed };

// Where the run shows its progress line, and whether a person watches it.
struct ProgressTarget {
  std::FILE* stream = nullptr;
  bool interactive = false;
};

// One pass over `input`: for every physical line, shows the progress line
// with the address of the last data record so far, decodes the line and
// takes a data record into the image. Stops at the first read or write
// failure and says which. Neither opens nor closes any stream; the progress
// stream is flushed before it returns.
ConversionResult runConversion(std::FILE* input, const ImageOutput& output, ProgressTarget progress);

}  // namespace marvolix
