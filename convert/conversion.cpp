#include "convert/conversion.h"

#include "convert/line_reader.h"
#include "convert/progress.h"
#include "convert/record.h"

namespace marvolix {
namespace {

struct Run {
  LineReader reader;
  ImageWriter writer;
  ProgressDisplay display;
  DataRecord record;  // reused for every line
};

bool convertLine(Run& run, std::string_view line) {
  showProgress(run.display, run.writer.lastAddress);
  return !decodeRecordLineInto(line, run.record) || addRecord(run.writer, run.record);
}

// Takes the well-formed records at the head of the block, without first
// looking for each line's end.
bool convertWellFormedLines(Run& run) {
  for (;;) {
    const std::string_view unread = peekWholeLines(run.reader);
    const std::size_t length = decodeWellFormedRecord(unread.data(), unread.size(), run.record);
    if (length == 0) return true;
    skipLine(run.reader, length);
    showProgress(run.display, run.writer.lastAddress);
    if (!addRecord(run.writer, run.record)) return false;
  }
}

ConversionResult convertAll(Run& run) {
  for (;;) {
    for (;;) {
      if (!convertWellFormedLines(run)) return ConversionResult::WriteFailed;
      const std::optional<std::string_view> line = takeLine(run.reader);
      if (!line) break;
      if (!convertLine(run, *line)) return ConversionResult::WriteFailed;
    }
    // The read may block (a pipe, a slow device): let a person see how far
    // the run has got before waiting.
    if (run.display.interactive) flushProgress(run.display);
    switch (fillLineReader(run.reader)) {
      case FillResult::Filled: continue;
      case FillResult::ReadFailed: return ConversionResult::ReadFailed;
      case FillResult::EndOfInput: break;
    }
    if (const std::optional<std::string_view> last = takeFinalLine(run.reader)) {
      if (!convertLine(run, *last)) return ConversionResult::WriteFailed;
    }
    return finishImage(run.writer) ? ConversionResult::Completed : ConversionResult::WriteFailed;
  }
}

}  // namespace

ConversionResult runConversion(std::FILE* input, ImageOutput output, ProgressTarget progress) {
  // About 64 KiB of progress buffer and a record: kept off the stack.
  auto run = std::make_unique<Run>(Run{makeLineReader(input), makeImageWriter(output), {}, {}});
  run->display.stream = progress.stream;
  run->display.interactive = progress.interactive;
  const ConversionResult result = convertAll(*run);
  flushProgress(run->display);
  return result;
}

}  // namespace marvolix
