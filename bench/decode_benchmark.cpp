// Micro-benchmarks for the hot path: the vector data decoding inside
// decodeRecordLineInto and decodeWellFormedRecord (and each of its kernels
// that the processor runs) against the plain table-lookup decoder, the cost of taking a decoded record into the image,
// and a decoding thread's work on one chunk. decode_benchmark_scalar is the
// same program with the decoder built without vector code: run both to
// compare.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "convert/chunk_decoder.h"
#include "convert/image_writer.h"
#include "convert/progress.h"
#include "convert/record.h"

namespace {

// A typical firmware line: an S3 record with 32 data bytes.
const std::string kLine = "S32508000000096AB70AB9D5630CA7ADF64D7B2FC84504B45889B7953CFA02CA5F06881D3A64BC\n";

// The plain decoder: one table lookup per digit, as the tool's fallback for
// processors without SSE2 does it.
const std::array<std::uint8_t, 256> kDigits = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<std::uint8_t>(marvolix::hexDigitValue(static_cast<char>(c)));
  return table;
}();

bool decodePlainly(std::string_view line, marvolix::DataRecord& record) {
  if (line.size() < 12 || line[0] != 'S' || line[1] != '3') return false;
  const auto byteAt = [&](std::size_t pos) {
    return static_cast<std::uint8_t>(kDigits[static_cast<unsigned char>(line[pos])] * 16 +
                                     kDigits[static_cast<unsigned char>(line[pos + 1])]);
  };
  record.dataCount = static_cast<std::int16_t>(byteAt(2) - 5);
  record.address = 0;
  for (std::size_t i = 0; i < 4; ++i) record.address = (record.address << 8) | byteAt(4 + 2 * i);
  const std::size_t fits = (line.size() - 12) / 2;
  for (std::size_t i = 0; i < static_cast<std::size_t>(record.dataLength()) && i < fits; ++i) {
    record.data[i] = byteAt(12 + 2 * i);
  }
  return true;
}

void plainDecoding(benchmark::State& state) {
  marvolix::DataRecord record;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decodePlainly(kLine, record));
    benchmark::DoNotOptimize(record.data.data());
  }
}
BENCHMARK(plainDecoding);

void sixteenPairsAtOnce(benchmark::State& state) {
  marvolix::DataRecord record;
  for (auto _ : state) {
    benchmark::DoNotOptimize(marvolix::decodeRecordLineInto(kLine, record));
    benchmark::DoNotOptimize(record.data.data());
  }
}
BENCHMARK(sixteenPairsAtOnce);

// The fast path as the run uses it: the line inside a block of lines.
void wellFormedRecord(benchmark::State& state) {
  const std::string block = kLine + kLine;
  marvolix::DataRecord record;
  for (auto _ : state) {
    benchmark::DoNotOptimize(marvolix::decodeWellFormedRecord(block.data(), block.size(), record));
    benchmark::DoNotOptimize(record.data.data());
  }
}
BENCHMARK(wellFormedRecord);

// Each kernel of the fast path that this processor runs, on the same block.
void kernel(benchmark::State& state, marvolix::RecordKernel::Decode decode) {
  const std::string block = kLine + kLine;
  marvolix::DataRecord record;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode(block.data(), block.size(), record));
    benchmark::DoNotOptimize(record.data.data());
  }
}

[[maybe_unused]] const bool kKernelsRegistered = [] {
  for (const marvolix::RecordKernel& each : marvolix::recordKernels()) {
    benchmark::RegisterBenchmark((std::string("kernel/") + each.name).c_str(), kernel, each.decode);
  }
  return true;
}();

// Decoding followed by the copy into the image, the way the run does it.
void decodeThenMemcpy(benchmark::State& state) {
  marvolix::DataRecord record;
  std::vector<char> image(1 << 16);
  std::size_t used = 0;
  for (auto _ : state) {
    marvolix::decodeRecordLineInto(kLine, record);
    if (used + 32 > image.size()) used = 0;
    std::memcpy(image.data() + used, record.data.data(), static_cast<std::size_t>(record.dataLength()));
    used += 32;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(decodeThenMemcpy);

void decodeThenAddRecord(benchmark::State& state) {
  std::FILE* sink = std::fopen("/dev/null", "wb");
  marvolix::ImageWriter writer = marvolix::makeImageWriter(marvolix::ImageOutput{sink, false});
  marvolix::DataRecord record;
  std::uint32_t address = 0x08000000;
  for (auto _ : state) {
    marvolix::decodeRecordLineInto(kLine, record);
    record.address = address;
    address += 32;
    benchmark::DoNotOptimize(marvolix::addRecord(writer, record));
  }
  marvolix::finishImage(writer);
  std::fclose(sink);
}
BENCHMARK(decodeThenAddRecord);

// A worker's share: one 32 KiB chunk of consecutive S3 lines decoded into
// its progress text and runs. Reported per line, as the run's own path.
void decodeOneChunk(benchmark::State& state) {
  constexpr std::size_t kChunk = 32 * 1024;
  std::string text = "\n";
  for (std::uint32_t address = 0x08000000; text.size() < 1 + kChunk + marvolix::kChunkOverlap; address += 32) {
    char head[13];
    std::snprintf(head, sizeof head, "S325%08X", static_cast<unsigned>(address));
    // The checksum's value is never checked, only its two digits.
    text += std::string(head) + kLine.substr(12);
  }
  marvolix::ChunkOutput out;
  if (!marvolix::makeChunkOutput(out, kChunk)) {
    state.SkipWithError("no memory for the chunk output");
    return;
  }
  std::size_t lines = 0;
  for (auto _ : state) {
    const marvolix::ChunkLines chunk = marvolix::makeChunkLines(text.data() + 1, kChunk, text.size() - 1);
    benchmark::DoNotOptimize(marvolix::decodeChunk(chunk, out));
    lines += out.textLength / marvolix::kProgressLineLength;
  }
  state.counters["per line"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(decodeOneChunk);

}  // namespace

BENCHMARK_MAIN();
