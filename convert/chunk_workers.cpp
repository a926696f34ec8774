// The design. Chunk n lives in slot n % kSlots, whose one state word says
// which chunk the slot is at and what is happening to it: free for a worker,
// being filled, ready for the run, or taken over by the run. A worker picks
// its next chunk by one atomic count that every worker increments (`taken`):
// each chunk goes to one worker, in order, and the worker then waits for the
// chunk's slot to come round to it. A worker owns a slot from its claim
// (free to filling) until it marks the chunk ready, or, when the run took
// the chunk over meanwhile, until it passes the slot on to the slot's next
// chunk; the run owns a ready slot until it asks for the next chunk, which
// frees the slot for the chunk kSlots later. A chunk not ready within the
// run's patience is the run's to read and decode: no worker fills it, and a
// worker already filling it passes the slot on as soon as it is done, so the
// workers never fall further behind than the chunks in flight; a chunk its
// worker could not decode (a failed read, lines too dense), or whose spans
// the writer cannot take whole, the run reads again and decodes too. Every
// change of a state is made under the slot's mutex. Three read it without:
// the run, which never sleeps; a worker spinning before it sleeps; and a
// worker that has read its chunk and looks whether the run took it over
// meanwhile, to skip decoding it (a stale look only costs the decoding). A
// worker sleeps on its slot's condition variable, checking the stop and its
// slot's state in the one condition under the mutex; the stop is set, then
// every slot's mutex taken and its sleepers woken, so no waiter can miss it
// (nothing waits with std::atomic::wait, which MinGW's library can leave
// asleep). A worker that sees the stop touches no slot again; one filling a
// slot then only finishes that fill before the threads are joined.
#include "convert/chunk_workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "convert/read_buffer.h"

namespace marvolix {
namespace {

// Chunks in flight: enough to keep every worker busy while the run takes
// the chunks in order (half as many again as the most workers; twelve were
// no faster), few enough to keep memory small.
constexpr std::size_t kSlots = 9;

enum Phase : std::size_t { kFree, kFilling, kReady, kTakenOver };
constexpr std::size_t kPhases = 4;

constexpr std::size_t stateOf(std::size_t chunk, Phase phase) { return chunk * kPhases + phase; }
constexpr std::size_t chunkOf(std::size_t state) { return state / kPhases; }

// A chunk is read with the byte before it: its own first byte, at the
// start of a page of the file, lands at the start of one of the buffer's.
ReadBuffer makeChunkBuffer(std::size_t chunkSize) { return makeReadBuffer(1 + chunkSize + kChunkOverlap, 1); }

}  // namespace

struct Slot {
  ChunkOutput output;
  Chunk chunk;  // what the worker made of it
  std::atomic<std::size_t> state{0};
  std::mutex mutex;
  std::condition_variable changed;
  unsigned sleepers = 0;  // under the mutex
};

// A worker keeps the bytes it reads only while it decodes them: the output
// is what waits in a slot.
struct Worker {
  ChunkWorkers* workers = nullptr;
  ReadBuffer bytes;  // the byte before the chunk, the chunk, the overlap
  system::Thread thread;
};

struct ChunkWorkers {
  std::FILE* input = nullptr;
  system::Extent extent;
  ChunkWorkersSettings settings;
  std::size_t chunkCount = 0;
  std::unique_ptr<Slot[]> slots;
  std::unique_ptr<Worker[]> threads;
  std::size_t threadCount = 0;
  std::atomic<std::size_t> taken{0};  // chunk numbers the workers have taken
  std::atomic<bool> stopping{false};
  // The run's own: the chunk it gets next, whether it holds the slot of the
  // one before, and where it reads the chunks it decodes itself.
  std::size_t next = 0;
  bool holdsSlot = false;
  ReadBuffer hereBytes;
};

namespace {

// Reads chunk `index` with the byte before it and the overlap after it, as
// far as the extent reaches; anything less is a failed read.
bool readChunk(const ChunkWorkers& workers, char* bytes, std::size_t index, ChunkLines& lines) {
  const std::uint64_t offset = workers.extent.position + std::uint64_t{index} * workers.settings.chunkSize;
  const std::uint64_t left = workers.extent.end - offset;
  const auto wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(workers.settings.chunkSize + kChunkOverlap, left));
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(workers.settings.chunkSize, left));
  const ReadAt readAt = workers.settings.seams.readAt;
  char* text = bytes + 1;
  if (index == 0) {
    text[-1] = '\n';
    if (readAt(workers.input, text, wanted, offset) != static_cast<long>(wanted)) return false;
  } else if (readAt(workers.input, bytes, wanted + 1, offset - 1) != static_cast<long>(wanted + 1)) {
    return false;
  }
  lines = makeChunkLines(text, length, wanted);
  return true;
}

// Sets the state of a slot whose mutex the caller holds; true when a
// worker sleeps on it. A sleeper waits for its slot to be free, or taken
// over past its chunk: only those states wake it.
bool setState(Slot& slot, std::size_t state) {
  slot.state.store(state, std::memory_order_release);
  return slot.sleepers > 0;
}

// Woken after the mutex is let go, a sleeper does not wait for it at once.
void wakeSleepers(Slot& slot, bool anyone) {
  if (anyone) slot.changed.notify_all();
}

bool stopped(const ChunkWorkers& workers) { return workers.stopping.load(std::memory_order_relaxed); }

// The slot has reached chunk `index`: free for it, or past it.
bool reached(const Slot& slot, std::size_t index) {
  return slot.state.load(std::memory_order_acquire) >= stateOf(index, kFree);
}

// Waits until the slot has reached chunk `index`, spinning for a while
// first; false once the workers stop.
bool waitForTurn(ChunkWorkers& workers, Slot& slot, std::size_t index) {
  const auto deadline = std::chrono::steady_clock::now() + workers.settings.spin;
  do {
    if (stopped(workers)) return false;
    if (reached(slot, index)) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  std::unique_lock<std::mutex> lock(slot.mutex);
  ++slot.sleepers;
  slot.changed.wait(lock, [&] { return stopped(workers) || reached(slot, index); });
  --slot.sleepers;
  return !stopped(workers);
}

// Claims the slot for chunk `index`; false when the run took that chunk
// over, or the workers stop.
bool claim(ChunkWorkers& workers, Slot& slot, std::size_t index) {
  const std::lock_guard<std::mutex> lock(slot.mutex);
  if (stopped(workers) || slot.state.load(std::memory_order_relaxed) != stateOf(index, kFree)) return false;
  (void)setState(slot, stateOf(index, kFilling));
  return true;
}

// Left undecoded: a chunk that failed to read (the run reads it again, and
// says so if that fails too), one that does not fit the slot's output, and
// one the run took over while it was read.
void fillSlot(const ChunkWorkers& workers, char* bytes, Slot& slot, std::size_t index) {
  Chunk& chunk = slot.chunk;
  chunk = Chunk{};
  if (!readChunk(workers, bytes, index, chunk.lines)) return;
  if (slot.state.load(std::memory_order_relaxed) != stateOf(index, kFilling)) return;
  if (decodeChunk(chunk.lines, slot.output)) {
    chunk.status = Chunk::Status::Decoded;
    chunk.output = &slot.output;
  }
}

// Marks chunk `index` ready; when the run took it over meanwhile, passes
// the slot on to the chunk after the last one the run took over in it.
void finishChunk(ChunkWorkers& workers, Slot& slot, std::size_t index) {
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(slot.mutex);
    if (stopped(workers)) return;
    const std::size_t state = slot.state.load(std::memory_order_relaxed);
    if (state == stateOf(index, kFilling)) {
      (void)setState(slot, stateOf(index, kReady));
    } else {
      wake = setState(slot, stateOf(chunkOf(state) + kSlots, kFree));
    }
  }
  wakeSleepers(slot, wake);
}

void fillChunks(void* argument) {
  Worker& worker = *static_cast<Worker*>(argument);
  ChunkWorkers& workers = *worker.workers;
  for (;;) {
    const std::size_t index = workers.taken.fetch_add(1, std::memory_order_relaxed);
    if (index >= workers.chunkCount) return;
    Slot& slot = workers.slots[index % kSlots];
    if (!waitForTurn(workers, slot, index)) return;
    if (!claim(workers, slot, index)) continue;
    if (workers.settings.seams.workerDelay.count() > 0) std::this_thread::sleep_for(workers.settings.seams.workerDelay);
    fillSlot(workers, worker.bytes.bytes, slot, index);
    finishChunk(workers, slot, index);
  }
}

}  // namespace

void ChunkWorkersDeleter::operator()(ChunkWorkers* workers) const {
  workers->stopping.store(true);
  for (std::size_t i = 0; workers->slots && i < kSlots; ++i) {
    Slot& slot = workers->slots[i];
    const std::lock_guard<std::mutex> lock(slot.mutex);
    slot.changed.notify_all();
  }
  for (std::size_t i = 0; i < workers->threadCount; ++i) system::joinThread(workers->threads[i].thread);
  delete workers;
}

// On a 32-bit system the state of a slot must hold its chunk number four
// times over.
ChunkWorkersPtr makeChunkWorkers(std::FILE* input, system::Extent extent, const ChunkWorkersSettings& settings) {
  const std::uint64_t chunkCount = (extent.end - extent.position + settings.chunkSize - 1) / settings.chunkSize;
  if (chunkCount > SIZE_MAX / kPhases - kSlots) return nullptr;
  ChunkWorkersPtr workers(new (std::nothrow) ChunkWorkers);
  if (!workers) return nullptr;
  workers->input = input;
  workers->extent = extent;
  workers->settings = settings;
  workers->chunkCount = static_cast<std::size_t>(chunkCount);
  workers->slots.reset(new (std::nothrow) Slot[kSlots]);
  workers->threads.reset(new (std::nothrow) Worker[settings.threads]);
  workers->hereBytes = makeChunkBuffer(settings.chunkSize);
  if (!workers->slots || !workers->threads || workers->hereBytes.bytes == nullptr) return nullptr;
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& slot = workers->slots[i];
    if (!makeChunkOutput(slot.output, settings.chunkSize)) return nullptr;
    slot.state.store(stateOf(i, kFree));
  }
  workers->threadCount = settings.threads;
  for (std::size_t i = 0; i < workers->threadCount; ++i) {
    workers->threads[i].workers = workers.get();
    workers->threads[i].bytes = makeChunkBuffer(settings.chunkSize);
    if (workers->threads[i].bytes.bytes == nullptr) return nullptr;
  }
  return workers;
}

std::chrono::steady_clock::duration chunkWorkersSpin(const ChunkWorkers& workers) { return workers.settings.spin; }

bool startChunkWorkers(ChunkWorkers& workers) {
  std::size_t started = 0;
  while (started < workers.threadCount &&
         system::startThread(workers.threads[started].thread, fillChunks, &workers.threads[started])) {
    ++started;
  }
  return started > 0;
}

namespace {

// Spins for at most `patience` until the slot holds chunk `index` ready: a
// worker about to finish is worth a few microseconds, one the system has
// put aside for milliseconds is not.
bool readyWithin(const Slot& slot, std::size_t index, std::chrono::steady_clock::duration patience) {
  const std::size_t ready = stateOf(index, kReady);
  if (slot.state.load(std::memory_order_acquire) == ready) return true;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  do {
    for (int i = 0; i < 64; ++i) {
      if (slot.state.load(std::memory_order_acquire) == ready) return true;
    }
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Takes chunk `index` from the workers; false when it has just become
// ready. The slot is free for the chunk, filled with it, or still held by
// a worker filling a chunk taken over before: a free slot goes on at once,
// a held one when its worker is done.
bool takeOver(Slot& slot, std::size_t index) {
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(slot.mutex);
    const std::size_t state = slot.state.load(std::memory_order_acquire);
    if (state == stateOf(index, kReady)) return false;
    wake = setState(slot, state == stateOf(index, kFree) ? stateOf(index + kSlots, kFree) : stateOf(index, kTakenOver));
  }
  wakeSleepers(slot, wake);
  return true;
}

void releaseSlot(ChunkWorkers& workers) {
  if (!workers.holdsSlot) return;
  workers.holdsSlot = false;
  const std::size_t index = workers.next - 1;
  Slot& slot = workers.slots[index % kSlots];
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(slot.mutex);
    wake = setState(slot, stateOf(index + kSlots, kFree));
  }
  wakeSleepers(slot, wake);
}

Chunk decodeHere(ChunkWorkers& workers, std::size_t index) {
  Chunk chunk;
  if (!readChunk(workers, workers.hereBytes.bytes, index, chunk.lines)) chunk.status = Chunk::Status::ReadFailed;
  return chunk;
}

}  // namespace

// A chunk its worker did not decode is read here again.
std::optional<Chunk> nextChunk(ChunkWorkers& workers, const ImageWriter& writer) {
  releaseSlot(workers);
  if (workers.next >= workers.chunkCount) return std::nullopt;
  const std::size_t index = workers.next++;
  Slot& slot = workers.slots[index % kSlots];
  if (readyWithin(slot, index, workers.settings.patience) || !takeOver(slot, index)) {
    workers.holdsSlot = true;
    const ChunkOutput& out = slot.output;
    if (slot.chunk.status == Chunk::Status::Decoded && staysBelowTheWrap(writer, out.highestEnd, out.byteLength)) {
      return slot.chunk;
    }
  }
  return decodeHere(workers, index);
}

}  // namespace marvolix
