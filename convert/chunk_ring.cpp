#include "convert/chunk_ring.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace marvolix {
namespace {

// Chunks in flight: enough to keep every worker busy while the run takes
// the chunks in order, few enough to keep memory small.
constexpr std::size_t kSlots = 16;

}  // namespace

// Slot i holds chunks i, i + kSlots, i + 2 kSlots, ... in turn.
struct Slot {
  std::unique_ptr<char[]> bytes;  // the byte before the chunk, the chunk, the overlap
  ChunkOutput output;
  Chunk chunk;
  std::size_t index = 0;  // the chunk it holds or is free for
  bool ready = false;
  std::condition_variable readied;
  std::condition_variable freed;
};

struct ChunkRing {
  std::FILE* input = nullptr;
  system::Extent extent;
  std::size_t chunkSize = 0;
  std::size_t chunkCount = 0;
  std::unique_ptr<Slot[]> slots;
  std::vector<system::Thread> threads;
  std::mutex mutex;
  std::size_t taken = 0;    // chunks the workers have taken
  std::size_t current = 0;  // the chunk the run takes next
  bool stopping = false;
};

namespace {

// Reads chunk `index` with the byte before it and the overlap after it,
// never past the end the run started with.
void readChunk(const ChunkRing& ring, Slot& slot, std::size_t index) {
  const std::uint64_t offset = ring.extent.position + std::uint64_t{index} * ring.chunkSize;
  const std::uint64_t wanted = std::min<std::uint64_t>(ring.chunkSize + kChunkOverlap, ring.extent.end - offset);
  char* text = slot.bytes.get() + 1;
  long got = 0;
  if (index == 0) {
    text[-1] = '\n';
    got = system::readAt(ring.input, text, static_cast<std::size_t>(wanted), offset);
  } else {
    got = system::readAt(ring.input, text - 1, static_cast<std::size_t>(wanted) + 1, offset - 1) - 1;
  }
  Chunk& chunk = slot.chunk;
  if (got < 0) {
    chunk.status = Chunk::Status::ReadFailed;
    return;
  }
  const auto available = static_cast<std::size_t>(got);
  // A shorter read than asked for: the input ended early, here.
  const std::size_t length = std::min(ring.chunkSize, available);
  chunk.last = available < wanted || offset + length >= ring.extent.end;
  chunk.lines = makeChunkLines(text, length, available);
  chunk.output = &slot.output;
  chunk.status = decodeChunk(chunk.lines, slot.output) ? Chunk::Status::Decoded : Chunk::Status::Undecoded;
}

void decodeChunks(void* argument) {
  ChunkRing& ring = *static_cast<ChunkRing*>(argument);
  std::unique_lock<std::mutex> lock(ring.mutex);
  while (!ring.stopping && ring.taken < ring.chunkCount) {
    const std::size_t index = ring.taken++;
    Slot& slot = ring.slots[index % kSlots];
    slot.freed.wait(lock, [&] { return ring.stopping || (slot.index == index && !slot.ready); });
    if (ring.stopping) return;
    lock.unlock();
    slot.chunk = Chunk{};
    readChunk(ring, slot, index);
    lock.lock();
    slot.ready = true;
    slot.readied.notify_one();
  }
}

}  // namespace

void ChunkRingDeleter::operator()(ChunkRing* ring) const {
  {
    const std::lock_guard<std::mutex> lock(ring->mutex);
    ring->stopping = true;
    for (std::size_t i = 0; i < kSlots; ++i) ring->slots[i].freed.notify_all();
  }
  for (system::Thread& thread : ring->threads) system::joinThread(thread);
  delete ring;
}

ChunkRingPtr startChunkRing(std::FILE* input, system::Extent extent, std::size_t chunkSize, unsigned threads) {
  ChunkRingPtr ring(new ChunkRing);
  ring->input = input;
  ring->extent = extent;
  ring->chunkSize = chunkSize;
  ring->chunkCount = static_cast<std::size_t>((extent.end - extent.position + chunkSize - 1) / chunkSize);
  ring->slots = std::make_unique<Slot[]>(kSlots);
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& slot = ring->slots[i];
    slot.bytes = std::make_unique_for_overwrite<char[]>(1 + chunkSize + kChunkOverlap);
    slot.output = makeChunkOutput(chunkSize);
    slot.index = i;
  }
  // The threads' places are fixed before the first starts.
  ring->threads.resize(threads);
  std::size_t started = 0;
  for (system::Thread& thread : ring->threads) {
    if (!system::startThread(thread, decodeChunks, ring.get())) break;
    ++started;
  }
  if (started == 0) return nullptr;
  return ring;
}

Chunk* nextChunk(ChunkRing& ring) {
  if (ring.current >= ring.chunkCount) return nullptr;
  Slot& slot = ring.slots[ring.current % kSlots];
  std::unique_lock<std::mutex> lock(ring.mutex);
  slot.readied.wait(lock, [&] { return slot.ready; });
  return &slot.chunk;
}

void releaseChunk(ChunkRing& ring) {
  Slot& slot = ring.slots[ring.current % kSlots];
  const std::lock_guard<std::mutex> lock(ring.mutex);
  slot.ready = false;
  slot.index += kSlots;
  ++ring.current;
  slot.freed.notify_all();  // a worker for a later round may wait on it too
}

}  // namespace marvolix
