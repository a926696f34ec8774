#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>

#include "convert/chunk_decoder.h"
#include "convert/system.h"

namespace marvolix {

// One chunk of the input as the run receives it: decoded by a worker, or
// for the run to read again and decode itself: its output would not fit
// (Undecoded), or its worker was late (DecodeHere).
struct Chunk {
  enum class Status { Decoded, Undecoded, ReadFailed, DecodeHere } status = Status::Decoded;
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
// into chunks of `chunkSize`; nothing when no thread can be started. A
// worker whose slot is still the run's spins for `spin` before it sleeps.
ChunkRingPtr startChunkRing(std::FILE* input, system::Extent extent, std::size_t chunkSize, unsigned threads,
                            std::chrono::steady_clock::duration patience, std::chrono::steady_clock::duration spin);

// The next chunk in input order: its worker's, if ready within `patience`,
// else one to decode here; nothing after the last. It stays the run's
// until releaseChunk.
Chunk* nextChunk(ChunkRing& ring);
void releaseChunk(ChunkRing& ring);

// Reads the run's current chunk once more, for the run to decode; false
// when the read fails. `last`: the input ends in it.
bool rereadChunk(ChunkRing& ring, ChunkLines& lines, bool& last);

}  // namespace marvolix
