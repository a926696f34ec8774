#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace marvolix {

// One block of bytes passed between two threads, with what the producer
// says about it.
struct Block {
  std::unique_ptr<char[]> bytes;
  std::size_t length = 0;
  std::uint64_t skipAfter = 0;  // bytes to seek over after these
  bool last = false;            // no block follows this one
};

// Two blocks passed between a producing and a consuming thread, both taking
// them in the order 0, 1, 0, 1, ...; each is free (to fill) or full (to use).
// Either side may close the ring, which ends every wait at once.
struct BlockRing {
  std::array<Block, 2> blocks;
  std::array<bool, 2> full{};
  bool closed = false;
  std::mutex mutex;
  std::condition_variable changed;
};

// Gives both blocks `blockSize` bytes of room, both free; false when the
// memory cannot be had.
bool makeBlocks(BlockRing& ring, std::size_t blockSize);

// Waits until block `index % 2` is free (or full); nullptr once the ring is
// closed.
Block* waitFree(BlockRing& ring, std::size_t index);
Block* waitFull(BlockRing& ring, std::size_t index);

// Hands block `index % 2` to the other side: filled to the consumer, used
// to the producer.
void markFull(BlockRing& ring, std::size_t index);
void markFree(BlockRing& ring, std::size_t index);

// Ends every wait on either side, now and later.
void closeRing(BlockRing& ring);

}  // namespace marvolix
