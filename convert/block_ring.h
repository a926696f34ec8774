#pragma once

#include <array>
#include <atomic>
#include <chrono>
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

// Blocks passed between a producing and a consuming thread, both taking
// them in the order 0, 1, 2, 0, 1, ...; each is free (to fill) or full (to
// use). Three, not two: the producer and the consumer take about as long
// for a block, and with two either side would wait on the other's every
// delay. Either side may close the ring, which ends every wait at once.
// Every change is made under the mutex; a waiter may first look at the
// flags without it, for `spin`, and then sleeps on `changed`, checking the
// same flags and the close under the mutex.
inline constexpr std::size_t kRingBlocks = 3;
struct BlockRing {
  std::array<Block, kRingBlocks> blocks;
  std::array<std::atomic<bool>, kRingBlocks> full{};
  std::atomic<bool> closed{false};
  std::chrono::steady_clock::duration spin{};
  std::mutex mutex;
  std::condition_variable changed;
};

// Gives every block `blockSize` bytes of room, all free; false when the
// memory cannot be had.
bool makeBlocks(BlockRing& ring, std::size_t blockSize);

// Waits until block `index % kRingBlocks` is free (or full); nullptr once
// the ring is closed.
Block* waitFree(BlockRing& ring, std::size_t index);
Block* waitFull(BlockRing& ring, std::size_t index);

// Hands block `index % kRingBlocks` to the other side: filled to the
// consumer, used to the producer.
void markFull(BlockRing& ring, std::size_t index);
void markFree(BlockRing& ring, std::size_t index);

// Ends every wait on either side, now and later.
void closeRing(BlockRing& ring);

}  // namespace marvolix
