#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace marvolix {

// Memory that reads from the system's file cache land in. The cache's pages
// start on 4 KiB boundaries; a buffer that starts a few bytes past one makes
// every load of the system's copy wait on the store it has just made to the
// same low address bits, and a read takes two to three times as long
// (bench/README.md). So `bytes` starts `lead` bytes before a boundary, where
// a read at an offset `lead` bytes before a page's start puts its first byte.
struct ReadBuffer {
  std::unique_ptr<char[]> storage;
  char* bytes = nullptr;  // nullptr when the memory cannot be had
};

inline constexpr std::size_t kCachePageSpan = 4096;

inline ReadBuffer makeReadBuffer(std::size_t size, std::size_t lead = 0) {
  ReadBuffer buffer;
  buffer.storage.reset(new (std::nothrow) char[size + kCachePageSpan]);
  if (!buffer.storage) return buffer;
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.storage.get()) + lead;
  const std::size_t past = (kCachePageSpan - start % kCachePageSpan) % kCachePageSpan;
  buffer.bytes = buffer.storage.get() + past;
  return buffer;
}

}  // namespace marvolix
