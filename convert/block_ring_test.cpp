#include "convert/block_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace marvolix {
namespace {

// A producer fills blocks with numbered texts; the consumer must see each
// one, in order, whatever the interleaving.
TEST(BlockRing, HandsBlocksOverInOrder) {
  BlockRing ring;
  makeBlocks(ring, 16);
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

TEST(BlockRing, ClosingEndsEveryWait) {
  for (const bool waitForFull : {true, false}) {
    SCOPED_TRACE(waitForFull ? "a consumer waiting for a full block" : "a producer waiting for a free block");
    BlockRing ring;
    makeBlocks(ring, 16);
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
}

}  // namespace
}  // namespace marvolix
