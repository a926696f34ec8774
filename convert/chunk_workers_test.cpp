#include "convert/chunk_workers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "convert/conversion.h"
#include "tests/conversion_harness.h"
#include "tests/test_streams.h"
#include "tests/test_support.h"

namespace marvolix {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using testing::chunked;
using testing::convertText;
using testing::expectSame;
using testing::oneThread;
using testing::Outcome;
using testing::sameBytes;

std::string hexByte(unsigned value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

std::string recordLine(int kind, std::uint32_t address, std::size_t dataBytes, std::mt19937& random) {
  const auto addressBytes = static_cast<std::size_t>(kind + 1);
  std::string line = "S" + std::to_string(kind) + hexByte(static_cast<unsigned>(dataBytes + addressBytes + 1));
  for (std::size_t b = addressBytes; b-- > 0;) line += hexByte(address >> (8 * b));
  for (std::size_t i = 0; i <= dataBytes; ++i) line += hexByte(random());
  return line;
}

// Usual records mostly, with every other kind of line among them: no
// record, short and long lines, records out of order, CR LF and LF.
std::string mixedInput(std::size_t lines, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  std::uint32_t address = 0x1000;
  for (std::size_t i = 0; i < lines; ++i) {
    std::string line = recordLine(1 + static_cast<int>(random() % 3), address, 32, random);
    switch (random() % 16) {
      case 0: line = "S00600004844521B"; break;
      case 1: line.resize(random() % line.size()); break;
      case 2: line += std::string(700, '7'); break;
      case 3: address = random() % 0x8000; break;
      default: break;
    }
    text += line + (random() % 2 == 0 ? "\n" : "\r\n");
    address += 32;
  }
  return text;
}

// Lines too short and many for a worker's room: the run decodes them.
std::string denseInput(std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) text += i % 5 == 0 ? "\n" : "S1\n";
  return text;
}

// Records whose spans would carry the position past 0xFFFFFFFF.
std::string wrappingInput() {
  std::mt19937 random(9);
  std::string text;
  for (std::uint32_t i = 0; i < 400; ++i) text += recordLine(3, 0xFFFFE000 + 32 * i, 32, random) + "\n";
  return text;
}

TEST(ChunkWorkers, EveryInputChunkThreadCountAndPatienceGivesTheOneThreadRun) {
  const std::string inputs[] = {mixedInput(600, 1), denseInput(3000), wrappingInput(), "S1050000AABB95"};
  for (const std::string& text : inputs) {
    const Outcome expected = convertText(text, oneThread());
    for (const std::size_t chunkSize : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{4096}}) {
      for (const unsigned threads : {2U, 3U, 6U}) {
        for (const auto patience :
             {std::chrono::steady_clock::duration::zero(), std::chrono::steady_clock::duration(microseconds(50)),
              std::chrono::steady_clock::duration(milliseconds(500))}) {
          SCOPED_TRACE(std::to_string(text.size()) + " bytes, chunks of " + std::to_string(chunkSize) + ", " +
                       std::to_string(threads) + " threads, patience " + std::to_string(patience.count()));
          expectSame(expected, convertText(text, chunked(chunkSize, threads, patience)));
        }
      }
    }
  }
}

TEST(ChunkWorkers, AWorkerLateForEveryChunkChangesNothing) {
  const std::string text = mixedInput(300, 2);
  const Outcome expected = convertText(text, oneThread());
  for (const auto patience :
       {std::chrono::steady_clock::duration::zero(), std::chrono::steady_clock::duration(milliseconds(20))}) {
    ConversionTuning tuning = chunked(512, 3, patience);
    tuning.seams.workerDelay = milliseconds(2);
    expectSame(expected, convertText(text, tuning));
  }
}

// A write failure stops the run while the workers are busy and asleep.
TEST(ChunkWorkers, AStopInTheMiddleEndsEveryWorker) {
  const std::string text = mixedInput(3000, 3);
  for (const std::size_t capacity : {std::size_t{0}, std::size_t{200}, std::size_t{20000}}) {
    for (const auto patience :
         {std::chrono::steady_clock::duration::zero(), std::chrono::steady_clock::duration(milliseconds(5))}) {
      std::FILE* output = testing::failingWriter(capacity);
      ConversionTuning tuning = chunked(64, 6, patience);
      if (capacity == 200) tuning.seams.workerDelay = microseconds(300);
      EXPECT_EQ(convertText(text, tuning, false, output).result, ConversionResult::WriteFailed);
      std::fclose(output);
    }
  }
}

// The reads of one run: every byte of the input lies in some read, the
// chunks' and their overlaps'. A read that covers `gBadByte` comes short
// there, or fails, or first truncates the file to `gBadByte` bytes.
enum class Fault { Short, Fail, Truncate };
std::atomic<std::uint64_t> gBadByte{0};
std::atomic<Fault> gFault{Fault::Short};
std::atomic<bool> gTruncated{false};

long faultyReadAt(std::FILE* stream, char* buffer, std::size_t size, std::uint64_t offset) {
  const std::uint64_t bad = gBadByte.load();
  if (gFault.load() == Fault::Truncate) {
    if (!gTruncated.exchange(true) && ftruncate(fileno(stream), static_cast<off_t>(bad)) != 0) return -1;
    return system::readAt(stream, buffer, size, offset);
  }
  if (bad < offset || bad >= offset + size) return system::readAt(stream, buffer, size, offset);
  if (gFault.load() == Fault::Fail) return -1;
  const long got = system::readAt(stream, buffer, static_cast<std::size_t>(bad - offset), offset);
  return got;
}

// Whether `prefix` begins `whole`.
bool begins(const std::string& whole, const std::string& prefix) {
  return whole.compare(0, prefix.size(), prefix) == 0;
}

TEST(ChunkWorkers, AReadThatFailsOrComesShortAnywhereIsAReadError) {
  const std::string text = mixedInput(40, 4);
  const Outcome expected = convertText(text, oneThread());
  for (const Fault fault : {Fault::Short, Fault::Fail}) {
    for (std::uint64_t bad = 0; bad < text.size(); ++bad) {
      SCOPED_TRACE("fault at byte " + std::to_string(bad) + (fault == Fault::Fail ? ", failing" : ", short"));
      gFault = fault;
      gBadByte = bad;
      for (const auto patience :
           {std::chrono::steady_clock::duration::zero(), std::chrono::steady_clock::duration(milliseconds(50))}) {
        ConversionTuning tuning = chunked(97, 3, patience);
        tuning.seams.readAt = faultyReadAt;
        const Outcome got = convertText(text, tuning);
        EXPECT_EQ(got.result, ConversionResult::ReadFailed);
        EXPECT_TRUE(begins(expected.image, got.image));
        EXPECT_TRUE(begins(expected.progress, got.progress));
      }
    }
  }
}

// Shrunk after the run measured it, down to any length (inside a chunk's
// overlap, at a chunk's end, to nothing): never a shorter image given as
// complete.
TEST(ChunkWorkers, AnInputThatShrinksUnderTheRunIsAReadError) {
  const std::string text = mixedInput(200, 5);
  constexpr std::size_t kChunk = 1024;
  std::vector<std::uint64_t> lengths = {0, 1, text.size() - 1};
  for (std::uint64_t end = kChunk; end < text.size(); end += kChunk) {
    for (const std::uint64_t past : {0, 1, 40, 300, 575}) lengths.push_back(end + past);
  }
  for (const std::uint64_t length : lengths) {
    if (length >= text.size()) continue;
    SCOPED_TRACE("truncated to " + std::to_string(length));
    gFault = Fault::Truncate;
    gBadByte = length;
    gTruncated = false;
    ConversionTuning tuning = chunked(kChunk, 3, milliseconds(50));
    tuning.seams.readAt = faultyReadAt;
    EXPECT_EQ(convertText(text, tuning).result, ConversionResult::ReadFailed);
  }
}

// Run under ThreadSanitizer in CI with many iterations: tiny chunks,
// several threads, no patience, and busy threads taking the processors
// from the workers at any moment. MARVOLIX_STRESS_ITERATIONS sets the count.
TEST(ChunkWorkersStress, BusyMachineTinyChunksNoPatience) {
  const char* setting = std::getenv("MARVOLIX_STRESS_ITERATIONS");
  const int iterations = setting != nullptr ? std::atoi(setting) : 10;
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  const unsigned processors = std::max(2U, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < processors; ++i) {
    busy.emplace_back([&done] {
      while (!done.load(std::memory_order_relaxed)) {
      }
    });
  }
  const std::string text = mixedInput(400, 6);
  const Outcome expected = convertText(text, oneThread());
  for (int i = 0; i < iterations; ++i) {
    SCOPED_TRACE(i);
    const std::size_t chunkSize = 1 + static_cast<std::size_t>(i % 61);
    expectSame(expected, convertText(text, chunked(chunkSize, 3 + static_cast<unsigned>(i % 4), {})));
  }
  done = true;
  for (std::thread& thread : busy) thread.join();
}

}  // namespace
}  // namespace marvolix
