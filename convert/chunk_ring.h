#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

#include "convert/chunk_decoder.h"
#include "convert/system.h"

namespace marvolix {

// One chunk of the input as the run receives it: decoded by a worker, or
// left for the run to read again and decode itself (its output would not
// fit).
struct Chunk {
  enum class Status { Decoded, Undecoded, ReadFailed } status = Status::Decoded;
  ChunkOutput* output = nullptr;  // when Decoded; the run may write into it
  bool last = false;              // the input ends in this chunk
};

// Worker threads that read chunks of an input at their offsets and decode
// them, a fixed number of chunks ahead of the run.
struct ChunkRing;
struct ChunkRingDeleter {
  void operator()(ChunkRing* ring) const;  // stops and joins the workers
};
using ChunkRingPtr = std::unique_ptr<ChunkRing, ChunkRingDeleter>;

// Starts up to `threads` workers on the bytes of `input` in `extent`, cut
// into chunks of `chunkSize`; nothing when no thread can be started.
ChunkRingPtr startChunkRing(std::FILE* input, system::Extent extent, std::size_t chunkSize, unsigned threads);

// The next chunk in input order, once it is ready; nothing after the last.
// It stays the run's until releaseChunk.
Chunk* nextChunk(ChunkRing& ring);
void releaseChunk(ChunkRing& ring);

// Reads the run's current chunk once more, for the run to decode; false
// when the read fails.
bool rereadChunk(ChunkRing& ring, ChunkLines& lines);

}  // namespace marvolix
