#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "convert/chunk_decoder.h"
#include "convert/image_writer.h"
#include "convert/system.h"

// Decoding threads for an input read at offsets: workers read and decode
// chunks ahead, the run takes them in order (the design: chunk_workers.cpp).
namespace marvolix {

// How the input is read at an offset: system::readAt, or a test's.
using ReadAt = long (*)(std::FILE* stream, char* buffer, std::size_t size, std::uint64_t offset);

// Test seams: the reads, and a delay before every chunk a worker fills.
struct ChunkTestSeams {
  ReadAt readAt = system::readAt;
  std::chrono::steady_clock::duration workerDelay{};
};

// How the input is cut into chunks, and how many threads decode them.
struct ChunkWorkersSettings {
  std::size_t chunkSize = 32 * std::size_t{1024};
  unsigned threads = 2;
  std::chrono::steady_clock::duration patience{};  // how long the run waits for a worker's chunk
  std::chrono::steady_clock::duration spin{};      // how long a worker spins for its slot before it sleeps
  ChunkTestSeams seams;
};

// One chunk as the run gets it.
struct Chunk {
  enum class Status { Decoded, DecodeHere, ReadFailed } status = Status::DecodeHere;
  ChunkOutput* output = nullptr;  // Decoded: the worker's output, which the run may write into
  ChunkLines lines;               // DecodeHere: the chunk's lines
};

struct ChunkWorkers;
struct ChunkWorkersDeleter {
  void operator()(ChunkWorkers* workers) const;  // stops and joins the threads
};
using ChunkWorkersPtr = std::unique_ptr<ChunkWorkers, ChunkWorkersDeleter>;

// What `settings.threads` workers on the bytes of `input` in `extent` need,
// all made before any of them starts; nothing when it cannot be had.
ChunkWorkersPtr makeChunkWorkers(std::FILE* input, system::Extent extent, const ChunkWorkersSettings& settings);

// Starts the workers; false when not one thread can be started.
bool startChunkWorkers(ChunkWorkers& workers);

// How long a worker spins for its slot before it sleeps (settings.spin).
std::chrono::steady_clock::duration chunkWorkersSpin(const ChunkWorkers& workers);

// The next chunk in input order, the run's until the next call: decoded, if
// `writer` can take its spans whole, else its lines; nothing after the
// last. A read that gives less than the extent promised (the input shrank)
// is a failed read.
std::optional<Chunk> nextChunk(ChunkWorkers& workers, const ImageWriter& writer);

}  // namespace marvolix
