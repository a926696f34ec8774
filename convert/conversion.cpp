#include "convert/conversion.h"

#include "convert/line_reader.h"
#include "convert/record.h"
#include "convert/system.h"

namespace marvolix {
namespace {

struct Run {
  LineReader reader;
  ImageWriter writer;
  ProgressDisplay display;
  DataRecord record;  // reused for every line
  std::uint32_t lastAddress = 0;
  bool inputMayWait = true;  // a pipe, a terminal: not a file read at offsets
};

[[gnu::always_inline]] inline bool convertLine(Run& run, const Line& line) {
  showProgress(run.display, run.lastAddress);
  if (!line.decoded && !decodeRecordLineInto(line.text, run.record)) return true;
  run.lastAddress = run.record.address;
  return addRecord(run.writer, run.record);
}

ConversionResult convertAll(Run& run) {
  for (;;) {
    // A read may wait (a pipe, a terminal): first let a person see how far
    // the run has got.
    if (run.display.target.interactive && run.inputMayWait) flushProgress(run.display);
    const FillResult filled = fillLineReader(run.reader);
    if (filled == FillResult::ReadFailed) return ConversionResult::ReadFailed;
    if (filled == FillResult::EndOfInput) break;
    while (const std::optional<Line> line = nextLine(run.reader, run.record)) {
      if (!convertLine(run, *line)) return ConversionResult::WriteFailed;
    }
  }
  if (const std::optional<std::string_view> last = takeFinalLine(run.reader)) {
    if (!convertLine(run, Line{*last, false})) return ConversionResult::WriteFailed;
  }
  return finishImage(run.writer) ? ConversionResult::Completed : ConversionResult::WriteFailed;
}

}  // namespace

ConversionResult runConversion(std::FILE* input, const ImageOutput& output, ProgressTarget progress) {
  // Built in place on the heap, so that the tool works with a small stack.
  const auto run = std::make_unique<Run>();
  run->reader = makeLineReader(input);
  run->writer = makeImageWriter(output);
  run->display.target = progress;
  run->inputMayWait = !system::offsetReadable(input);
  const ConversionResult result = convertAll(*run);
  endProgress(run->display);
  return result;
}

}  // namespace marvolix
