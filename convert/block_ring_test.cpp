#include "convert/block_ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace marvolix {
namespace {

// Sleeping at once, looking first for a short while, and looking for longer
// than any test runs: a look that missed the close would then hang, and
// the watchdog fail the test.
const std::chrono::steady_clock::duration kSpins[] = {std::chrono::steady_clock::duration::zero(),
                                                      std::chrono::microseconds(20), std::chrono::hours(1)};

// A producer fills blocks with numbered texts; the consumer must see each
// one, in order, whatever the interleaving.
void handBlocksOver(std::chrono::steady_clock::duration spin) {
  BlockRing ring;
  makeBlocks(ring, 16);
  ring.spin = spin;
  constexpr int kBlocks = 1000;
  std::vector<std::string> seen;
  std::thread consumer([&] {
    for (std::size_t n = 0; n < kBlocks; ++n) {
      const Block* block = waitFull(ring, n);
      ASSERT_NE(block, nullptr);
      seen.emplace_back(block->bytes.get(), block->length);
      markFree(ring, n);
    }
  });
  for (std::size_t n = 0; n < kBlocks; ++n) {
    Block* block = waitFree(ring, n);
    ASSERT_NE(block, nullptr);
    const std::string text = std::to_string(n);
    std::memcpy(block->bytes.get(), text.data(), text.size());
    block->length = text.size();
    markFull(ring, n);
  }
  consumer.join();
  ASSERT_EQ(seen.size(), std::size_t{kBlocks});
  for (std::size_t n = 0; n < kBlocks; ++n) EXPECT_EQ(seen[n], std::to_string(n));
}

TEST(BlockRing, HandsBlocksOverInOrder) {
  for (const auto spin : kSpins) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::microseconds>(spin).count());
    handBlocksOver(spin);
  }
}

// The waiter either sleeps or still looks when the ring is closed.
void closeWhileWaiting(std::chrono::steady_clock::duration spin, bool waitForFull) {
  BlockRing ring;
  makeBlocks(ring, 16);
  ring.spin = spin;
  if (!waitForFull) {
    for (std::size_t n = 0; n < kRingBlocks; ++n) markFull(ring, n);  // the producer's next wait blocks
  }
  const Block* result = &ring.blocks[0];
  std::thread waiter([&] { result = waitForFull ? waitFull(ring, 0) : waitFree(ring, 0); });
  closeRing(ring);
  waiter.join();
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(waitFull(ring, 1), nullptr) << "a wait after the close ends at once";
}

TEST(BlockRing, ClosingEndsEveryWait) {
  for (const auto spin : kSpins) {
    for (const bool waitForFull : {true, false}) {
      SCOPED_TRACE(std::chrono::duration_cast<std::chrono::microseconds>(spin).count());
      SCOPED_TRACE(waitForFull ? "a consumer waiting for a full block" : "a producer waiting for a free block");
      closeWhileWaiting(spin, waitForFull);
    }
  }
}

}  // namespace
}  // namespace marvolix
