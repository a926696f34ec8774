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
// looking for each line's end. The position stays in a local: the record
// and the progress line are written through byte pointers, which would make
// the compiler reload it from the reader after each of them.
bool convertWellFormedLines(Run& run) {
  const std::string_view unread = peekWholeLines(run.reader);
  std::size_t taken = 0;
  bool written = true;
  while (written) {
    // The data goes straight into the image's block where there is room.
    std::uint8_t* room = roomForData(run.writer);
    const std::size_t length = decodeWellFormedRecord(unread.data() + taken, unread.size() - taken, run.record, room);
    if (length == 0) break;
    taken += length;
    showProgress(run.display, run.writer.lastAddress);
    written = room != nullptr ? addDecodedRecord(run.writer, run.record) : addRecord(run.writer, run.record);
  }
  skipWholeLines(run.reader, taken);
  return written;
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

ConversionResult runConversion(std::FILE* input, const ImageOutput& output, ProgressTarget progress) {
  // The run's buffers live on the heap, built there in place, so the tool
  // works with a small stack.
  const auto run = std::make_unique<Run>();
  run->reader = makeLineReader(input);
  run->writer = makeImageWriter(output);
  run->display.stream = progress.stream;
  run->display.interactive = progress.interactive;
  const ConversionResult result = convertAll(*run);
  flushProgress(run->display);
  return result;
}

}  // namespace marvolix
