#pragma once

#include <cstdio>

#include "convert/image_writer.h"
#include "convert/progress.h"

namespace marvolix {

enum class ConversionResult { Completed, ReadFailed, WriteFailed };

// One pass over `input`: for every physical line, shows the progress line
// with the address of the last data record before it, then takes the line's
// record into the image. Stops at the first read or write failure. Opens
// and closes no stream; the progress is flushed before it returns.
ConversionResult runConversion(std::FILE* input, const ImageOutput& output, ProgressTarget progress);

}  // namespace marvolix
