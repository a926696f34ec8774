#include "convert/chunk_ring.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <vector>

namespace marvolix {
namespace {

// Chunks in flight: enough to keep every worker busy while the run takes
// the chunks in order, few enough to keep memory small.
constexpr std::size_t kSlots = 12;

}  // namespace

// Slot i holds chunks i, i + kSlots, i + 2 kSlots, ... in turn. Handing a
// slot over is one atomic store and a wake-up only when the other side
// sleeps: a lock shared by every worker and the run cost more than the
// decoding.
struct Slot {
  ChunkOutput output;
  Chunk chunk;
  std::atomic<std::size_t> freeFor{0};   // the chunk a worker may read into it
  std::atomic<std::size_t> readyFor{0};  // the chunk it holds, plus 1; 0: none
};

// A worker keeps the bytes it reads only while it decodes them: the output
// is what waits in a slot.
struct Worker {
  ChunkRing* ring = nullptr;
  std::unique_ptr<char[]> bytes;  // the byte before the chunk, the chunk, the overlap
  system::Thread thread;
};

// The chunks of one slot that the run decoded itself, first to last (every
// kSlots-th chunk): the slot goes back to the workers only once the worker
// of each is done with it.
struct Owed {
  bool any = false;
  std::size_t first = 0;
  std::size_t last = 0;
};

struct ChunkRing {
  std::FILE* input = nullptr;
  system::Extent extent;
  std::size_t chunkSize = 0;
  std::size_t chunkCount = 0;
  std::chrono::steady_clock::duration patience{};
  std::chrono::steady_clock::duration spin{};
  std::unique_ptr<Slot[]> slots;
  std::vector<Worker> workers;
  std::atomic<std::size_t> taken{0};  // chunks the workers have taken
  std::atomic<bool> stopping{false};
  // The run's own: the chunk it takes next, and what it decodes itself.
  std::size_t current = 0;
  bool currentHere = false;
  Chunk here{Chunk::Status::DecodeHere};
  std::array<Owed, kSlots> owed;
  std::unique_ptr<char[]> rereadBytes;  // made when first needed
};

namespace {

std::size_t bytesPerChunk(std::size_t chunkSize) { return 1 + chunkSize + kChunkOverlap; }

// Reads chunk `index` into `bytes` with the byte before it and the overlap
// after it, never past the end the run started with.
bool readChunk(const ChunkRing& ring, char* bytes, std::size_t index, ChunkLines& lines, bool& last) {
  const std::uint64_t offset = ring.extent.position + std::uint64_t{index} * ring.chunkSize;
  const std::uint64_t wanted = std::min<std::uint64_t>(ring.chunkSize + kChunkOverlap, ring.extent.end - offset);
  char* text = bytes + 1;
  long got = 0;
  if (index == 0) {
    text[-1] = '\n';
    got = system::readAt(ring.input, text, static_cast<std::size_t>(wanted), offset);
  } else {
    // Not even the byte before the chunk: the input shrank under the run,
    // which is reported as a failed read.
    got = system::readAt(ring.input, text - 1, static_cast<std::size_t>(wanted) + 1, offset - 1);
    if (got == 0) return false;
    if (got > 0) --got;
  }
  if (got < 0) return false;
  const auto available = static_cast<std::size_t>(got);
  // A shorter read than asked for: the input ended early, here.
  const std::size_t length = std::min(ring.chunkSize, available);
  last = available < wanted || offset + length >= ring.extent.end;
  lines = makeChunkLines(text, length, available);
  return true;
}

void fillSlot(const ChunkRing& ring, char* bytes, Slot& slot, std::size_t index) {
  Chunk& chunk = slot.chunk;
  chunk = Chunk{};
  chunk.output = &slot.output;
  ChunkLines lines;
  if (!readChunk(ring, bytes, index, lines, chunk.last)) {
    chunk.status = Chunk::Status::ReadFailed;
    return;
  }
  chunk.status = decodeChunk(lines, slot.output) ? Chunk::Status::Decoded : Chunk::Status::Undecoded;
}

// Spins for at most `patience` until `value` holds `wanted`: a thread that
// is about to finish is worth a few microseconds, one the system has put
// aside for milliseconds is not.
bool holdsWithin(const std::atomic<std::size_t>& value, std::size_t wanted,
                 std::chrono::steady_clock::duration patience) {
  if (value.load(std::memory_order_acquire) == wanted) return true;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  do {
    for (int i = 0; i < 64; ++i) {
      if (value.load(std::memory_order_acquire) == wanted) return true;
    }
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Waits until `value` holds `wanted`, spinning for the ring's `spin` first;
// false when the ring stops first.
bool waitFor(const ChunkRing& ring, std::atomic<std::size_t>& value, std::size_t wanted) {
  if (holdsWithin(value, wanted, ring.spin)) return true;
  for (std::size_t seen = value.load(std::memory_order_acquire); seen != wanted;
       seen = value.load(std::memory_order_acquire)) {
    if (ring.stopping.load(std::memory_order_relaxed)) return false;
    value.wait(seen, std::memory_order_acquire);
  }
  return true;
}

void decodeChunks(void* argument) {
  Worker& worker = *static_cast<Worker*>(argument);
  ChunkRing& ring = *worker.ring;
  for (;;) {
    const std::size_t index = ring.taken.fetch_add(1, std::memory_order_relaxed);
    if (index >= ring.chunkCount || ring.stopping.load(std::memory_order_relaxed)) return;
    Slot& slot = ring.slots[index % kSlots];
    if (!waitFor(ring, slot.freeFor, index)) return;
    fillSlot(ring, worker.bytes.get(), slot, index);
    slot.readyFor.store(index + 1, std::memory_order_release);
    slot.readyFor.notify_all();
  }
}

}  // namespace

// A worker waiting for a slot sees the stop once the slot's value changes.
void ChunkRingDeleter::operator()(ChunkRing* ring) const {
  ring->stopping.store(true);
  for (std::size_t i = 0; i < kSlots; ++i) {
    ring->slots[i].freeFor.fetch_add(kSlots);
    ring->slots[i].freeFor.notify_all();
  }
  for (Worker& worker : ring->workers) system::joinThread(worker.thread);
  delete ring;
}

ChunkRingPtr startChunkRing(std::FILE* input, system::Extent extent, std::size_t chunkSize, unsigned threads,
                            std::chrono::steady_clock::duration patience, std::chrono::steady_clock::duration spin) {
  ChunkRingPtr ring(new ChunkRing);
  ring->input = input;
  ring->patience = patience;
  ring->spin = spin;
  ring->extent = extent;
  ring->chunkSize = chunkSize;
  ring->chunkCount = static_cast<std::size_t>((extent.end - extent.position + chunkSize - 1) / chunkSize);
  ring->slots = std::make_unique<Slot[]>(kSlots);
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& slot = ring->slots[i];
    slot.output = makeChunkOutput(chunkSize);
    slot.freeFor.store(i);
  }
  // The workers' places are fixed before the first starts.
  ring->workers.resize(threads);
  std::size_t started = 0;
  for (Worker& worker : ring->workers) {
    worker.ring = ring.get();
    worker.bytes = std::make_unique_for_overwrite<char[]>(bytesPerChunk(chunkSize));
    if (!system::startThread(worker.thread, decodeChunks, &worker)) break;
    ++started;
  }
  if (started == 0) return nullptr;
  return ring;
}

namespace {

// Gives back the slots whose workers are done with the chunks the run
// decoded itself.
void settleOwed(ChunkRing& ring) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    Owed& owed = ring.owed[i];
    Slot& slot = ring.slots[i];
    while (owed.any && slot.readyFor.load(std::memory_order_acquire) == owed.first + 1) {
      owed.any = owed.first != owed.last;
      owed.first += kSlots;
      slot.freeFor.store(owed.first, std::memory_order_release);
      slot.freeFor.notify_all();
    }
  }
}

}  // namespace

// A slot that still owes a chunk the run decoded itself cannot even have
// started the current one.
Chunk* nextChunk(ChunkRing& ring) {
  if (ring.current >= ring.chunkCount) return nullptr;
  settleOwed(ring);
  const std::size_t index = ring.current % kSlots;
  Owed& owed = ring.owed[index];
  ring.currentHere = owed.any || !holdsWithin(ring.slots[index].readyFor, ring.current + 1, ring.patience);
  if (!ring.currentHere) return &ring.slots[index].chunk;
  if (!owed.any) owed.first = ring.current;
  owed.last = ring.current;
  owed.any = true;
  return &ring.here;
}

bool rereadChunk(ChunkRing& ring, ChunkLines& lines, bool& last) {
  if (!ring.rereadBytes) ring.rereadBytes = std::make_unique_for_overwrite<char[]>(bytesPerChunk(ring.chunkSize));
  return readChunk(ring, ring.rereadBytes.get(), ring.current, lines, last);
}

// A chunk the run decoded itself is given back by settleOwed.
void releaseChunk(ChunkRing& ring) {
  Slot& slot = ring.slots[ring.current % kSlots];
  ++ring.current;
  if (ring.currentHere) return;
  slot.freeFor.store(ring.current - 1 + kSlots, std::memory_order_release);
  slot.freeFor.notify_all();  // a worker for a later round may wait on it too
}

}  // namespace marvolix
