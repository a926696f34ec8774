#include "convert/conversion.h"

#include <algorithm>
#include <new>

#include "convert/chunk_workers.h"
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
  // A file's length when the run began: it may grow, but an end before it
  // means the file shrank under the run, and what was cut is lost.
  std::optional<std::uint64_t> measuredLength;
  // Lines to go the general way before the kernel's loop is tried again: a
  // loop that takes nothing costs as much as a line.
  unsigned linesWithoutBatches = 0;
};

// After a loop that took no line, this many go the general way: lines of
// another shape (longer records, say) then pay nothing for the loop.
constexpr unsigned kLinesBeforeBatchesAgain = 16;

[[gnu::always_inline]] inline bool convertLine(Run& run, const Line& line) {
  showProgress(run.display, run.lastAddress);
  if (!line.decoded && !decodeRecordLineInto(line.text, run.record)) return true;
  run.lastAddress = run.record.address;
  return addRecord(run.writer, run.record);
}

// The usual lines at the reader's position, taken in one go by the
// kernel's own loop: their data decoded straight into the image block, the
// progress addresses stored as showProgress would. Returns whether it took
// any.
bool takeUsualLines(Run& run) {
  RecordBatch lines;
  lendUnread(run.reader, lines);
  lendAddressRoom(run.display, lines);
  lendImageRoom(run.writer, lines);
  lines.lastAddress = run.lastAddress;
  const char* start = lines.text;
  decodeRecordBatch(lines);
  takeBatchText(run.reader, lines);
  takeBatchAddresses(run.display, lines);
  takeBatchImage(run.writer, lines);
  run.lastAddress = lines.lastAddress;
  return lines.text != start;
}

// Flattened: the decoder and the display are called from the parallel path
// too, so the compiler would otherwise keep them out of this loop, which
// costs a tenth more instructions per line; and kept whole, out of its
// caller, where it would lose a few more.
[[gnu::flatten, gnu::noinline]] ConversionResult convertAll(Run& run) {
  const bool batchesTaken = recordBatchesTaken();
  for (;;) {
    // A read may wait (a pipe, a terminal): first let a person see how far
    // the run has got.
    if (run.display.target.interactive && run.inputMayWait) flushProgress(run.display);
    const FillResult filled = fillLineReader(run.reader);
    if (filled == FillResult::ReadFailed) return ConversionResult::ReadFailed;
    if (filled == FillResult::EndOfInput) {
      if (run.measuredLength && run.reader.bytesRead < *run.measuredLength) return ConversionResult::ReadFailed;
      break;
    }
    // The kernel's loop takes the usual lines; each other line goes the
    // general way, and the loop takes over again after it.
    for (;;) {
      if (batchesTaken && !run.reader.carrying) {
        if (run.linesWithoutBatches > 0) {
          --run.linesWithoutBatches;
        } else if (!takeUsualLines(run)) {
          run.linesWithoutBatches = kLinesBeforeBatchesAgain;
        }
      }
      const std::optional<Line> line = nextLine(run.reader, run.record);
      if (!line) break;
      if (!convertLine(run, *line)) return ConversionResult::WriteFailed;
    }
  }
  if (const std::optional<std::string_view> last = takeFinalLine(run.reader)) {
    if (!convertLine(run, Line{*last, false})) return ConversionResult::WriteFailed;
  }
  return finishImage(run.writer) ? ConversionResult::Completed : ConversionResult::WriteFailed;
}

// A chunk a worker decoded: its lines before the first record show the
// address the run has reached, which only the run knows.
bool applyDecoded(Run& run, ChunkOutput& out) {
  for (std::size_t i = 0; i < out.leadingLines; ++i) {
    formatProgressLine(out.text.get() + i * kProgressLineLength, run.lastAddress);
  }
  showProgressText(run.display, out.text.get(), out.textLength);
  for (std::size_t i = 0; i < out.spanCount; ++i) {
    const Span& span = out.spans[i];
    if (!addData(run.writer, span.address, out.bytes.get() + span.offset, span.length)) return false;
  }
  if (out.anyRecord) run.lastAddress = out.lastAddress;
  return true;
}

bool takeChunk(Run& run, Chunk chunk) {
  if (chunk.status == Chunk::Status::Decoded) return applyDecoded(run, *chunk.output);
  while (const std::optional<Line> line = nextChunkLine(chunk.lines, run.record)) {
    if (!convertLine(run, *line)) return false;
  }
  return true;
}

ConversionResult convertChunks(Run& run, ChunkWorkers& workers) {
  while (const std::optional<Chunk> chunk = nextChunk(workers, run.writer)) {
    if (chunk->status == Chunk::Status::ReadFailed) return ConversionResult::ReadFailed;
    if (!takeChunk(run, *chunk)) return ConversionResult::WriteFailed;
  }
  return finishImage(run.writer) ? ConversionResult::Completed : ConversionResult::WriteFailed;
}

// The run's own thread and the writing one keep a processor each. Workers
// beyond the rest only take turns with them, and the run then decodes the
// chunks of workers put aside a second time; past six, more workers only
// wait for slots (bench/README.md has the measurements).
unsigned threadsFor(const ConversionTuning& tuning, unsigned processors) {
  if (tuning.threads != 0) return tuning.threads;
  constexpr unsigned kMaxThreads = 6;
  return processors > 2 ? std::min(processors - 2, kMaxThreads) : 0;
}

// A worker waits for its slot mostly while the run takes a chunk or two,
// and waking a sleeping worker costs the run more than the wait: workers
// spin first, but only where a processor is left over for the system's own
// work (writing the image out), which spinning workers would take from it.
std::chrono::steady_clock::duration workerSpinFor(unsigned threads, unsigned processors) {
  constexpr std::chrono::microseconds kWorkerSpin{150};
  return processors >= threads + 3 ? std::chrono::steady_clock::duration(kWorkerSpin)
                                   : std::chrono::steady_clock::duration::zero();
}

// Workers for an input that can be read at offsets and is large enough to
// pay for them; nothing otherwise.
ChunkWorkersPtr makeWorkers(std::FILE* input, const std::optional<system::Extent>& extent,
                            const ConversionTuning& tuning) {
  if (!extent || extent->end <= extent->position || extent->end - extent->position < tuning.parallelFrom) {
    return nullptr;
  }
  // A single worker only hands the run what the run decodes as fast itself.
  const unsigned processors = system::processorCount();
  const unsigned threads = threadsFor(tuning, processors);
  if (threads < 2) return nullptr;
  const ChunkWorkersSettings settings{tuning.chunkSize, threads, tuning.patience, workerSpinFor(threads, processors),
                                      tuning.seams};
  return makeChunkWorkers(input, *extent, settings);
}

}  // namespace

// Every block the run uses, the image writer's and the workers', is made
// here, before the output is opened; the writer is bound to the output and
// the workers' threads are started by the run.
struct ConversionMemory {
  Run run;
  std::optional<system::Extent> extent;  // of an input read at offsets
  ChunkWorkersPtr workers;
};

void ConversionMemoryDeleter::operator()(ConversionMemory* memory) const { delete memory; }

ConversionMemoryPtr reserveConversion(std::FILE* input, const ConversionTuning& tuning) {
  ConversionMemoryPtr memory(new (std::nothrow) ConversionMemory);
  if (!memory) return nullptr;
  memory->run.reader = makeLineReader(tuning.readBlock);
  memory->run.writer = makeImageWriter();
  if (memory->run.reader.block.bytes == nullptr || memory->run.writer.buffer == nullptr) return nullptr;
  memory->extent = system::offsetReadable(input);
  memory->workers = makeWorkers(input, memory->extent, tuning);
  return memory;
}

ConversionResult runConversion(std::FILE* input, const ImageOutput& output, const ProgressTarget& progress,
                               ConversionMemoryPtr memory) {
  Run* run = &memory->run;
  bindImageWriter(run->writer, output);
  bindProgressDisplay(run->display, progress);
  run->inputMayWait = !memory->extent;
  if (memory->extent) {
    run->measuredLength = memory->extent->end - std::min(memory->extent->position, memory->extent->end);
  }
  ConversionResult result = ConversionResult::Completed;
  if (memory->workers && startChunkWorkers(*memory->workers)) {
    // The run and the writing thread pass blocks as the workers pass chunks.
    letImageWriterSpin(run->writer, chunkWorkersSpin(*memory->workers));
    result = convertChunks(*run, *memory->workers);
  } else {
    bindLineReader(run->reader, input);
    result = convertAll(*run);
  }
  endProgress(run->display);
  return result;
}

ConversionResult runConversion(std::FILE* input, const ImageOutput& output, const ProgressTarget& progress,
                               const ConversionTuning& tuning) {
  ConversionMemoryPtr memory = reserveConversion(input, tuning);
  if (!memory) return ConversionResult::WriteFailed;
  return runConversion(input, output, progress, std::move(memory));
}

}  // namespace marvolix
