#pragma once

#include <cstdio>

#include "convert/image_writer.h"
#include "convert/progress.h"

namespace marvolix {

enum class ConversionResult { Completed, ReadFailed, WriteFailed };

// One pass over `input`: per line, shows the progress line with the last
// record's address, then takes the line's record into the image. Stops at
// the first read or write failure; opens and closes no stream. On an
// interactive target the display ends with a line end.
ConversionResult runConversion(std::FILE* input, const ImageOutput& output, ProgressTarget progress);

}  // namespace marvolix
