#include "convert/conversion.h"

#include "convert/line_reader.h"
#include "convert/progress.h"
#include "convert/record.h"

namespace marvolix {
namespace {

bool convertLine(std::string_view line, ProgressDisplay& display, ImageWriter& writer) {
  showProgress(display, writer.lastAddress);
  const std::optional<DataRecord> record = decodeRecordLine(line);
  return !record || addRecord(writer, *record);
}

ConversionResult convertAll(LineReader& reader, ProgressDisplay& display, ImageWriter& writer) {
  for (;;) {
    while (const std::optional<std::string_view> line = takeLine(reader)) {
      if (!convertLine(*line, display, writer)) return ConversionResult::WriteFailed;
    }
    // The read may block (a pipe, a slow device): let a person see how far
    // the run has got before waiting.
    if (display.interactive) flushProgress(display);
    switch (fillLineReader(reader)) {
      case FillResult::Filled: continue;
      case FillResult::ReadFailed: return ConversionResult::ReadFailed;
      case FillResult::EndOfInput: break;
    }
    if (const std::optional<std::string_view> last = takeFinalLine(reader)) {
      if (!convertLine(*last, display, writer)) return ConversionResult::WriteFailed;
    }
    return finishImage(writer) ? ConversionResult::Completed : ConversionResult::WriteFailed;
  }
}

}  // namespace

ConversionResult runConversion(std::FILE* input, ImageOutput output, ProgressTarget progress) {
  LineReader reader = makeLineReader(input);
  ImageWriter writer = makeImageWriter(output);
  // 64 KiB of progress lines: kept off the stack.
  auto display = std::make_unique<ProgressDisplay>();
  display->stream = progress.stream;
  display->interactive = progress.interactive;
  const ConversionResult result = convertAll(reader, *display, writer);
  flushProgress(*display);
  return result;
}

}  // namespace marvolix
