/*
 * Hands blocks between two threads through one flag per slot: a wait returns the slot once its
 * flag has the wanted value, and the matching mark flips it for the other side. Waits change no
 * flag, so a side keeps its block until it marks it. Closing overrides the flags.
 */
#include "convert/block_ring.h"

#include <new>

namespace marvolix {
namespace {

// Waking a sleeping thread costs the other side more than a short wait:
// with processors to spare the waiter looks for a while before it sleeps.
bool spinUntilMarked(const BlockRing& ring, std::size_t slot, bool full) {
  if (ring.spin == std::chrono::steady_clock::duration::zero()) return false;
  const auto until = std::chrono::steady_clock::now() + ring.spin;
  do {
    // Acquire makes the bytes and length written before the other side's mark visible here, where
    // no mutex is held.
    if (ring.closed.load(std::memory_order_acquire) || ring.full[slot].load(std::memory_order_acquire) == full) {
      return true;
    }
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

Block* waitUntilMarked(BlockRing& ring, std::size_t index, bool full) {
  // Indexes keep counting up: 7 falls on slot 1, so waitFree(7) lasts until markFree(4).
  const std::size_t slot = index % ring.blocks.size();
  if (!spinUntilMarked(ring, slot, full)) {
    std::unique_lock<std::mutex> lock(ring.mutex);
    ring.changed.wait(lock, [&] { return ring.closed || ring.full[slot] == full; });
  }
  // Checked again because a close also ends both waits; blocks still full are then not delivered.
  return ring.closed ? nullptr : &ring.blocks[slot];
}

void mark(BlockRing& ring, std::size_t index, bool full) {
  {
    // Without the lock, the change could fall between a waiter's check and its sleep, and the
    // wake-up would be lost.
    const std::lock_guard<std::mutex> lock(ring.mutex);
    ring.full[index % ring.blocks.size()] = full;
  }
  ring.changed.notify_all();
}

}  // namespace

bool makeBlocks(BlockRing& ring, std::size_t blockSize) {
  for (Block& block : ring.blocks) {
    block.bytes.reset(new (std::nothrow) char[blockSize]);
    if (!block.bytes) return false;
  }
  return true;
}

Block* waitFree(BlockRing& ring, std::size_t index) { return waitUntilMarked(ring, index, false); }
Block* waitFull(BlockRing& ring, std::size_t index) { return waitUntilMarked(ring, index, true); }
void markFull(BlockRing& ring, std::size_t index) { mark(ring, index, true); }
void markFree(BlockRing& ring, std::size_t index) { mark(ring, index, false); }

void closeRing(BlockRing& ring) {
  {
    const std::lock_guard<std::mutex> lock(ring.mutex);
    ring.closed = true;
  }
  ring.changed.notify_all();
}

}  // namespace marvolix
