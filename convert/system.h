#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

// What the conversion needs of the operating system, reading and threads:
// one header, system_posix.cpp and system_windows.cpp behind it.
namespace marvolix::system {

// Reads what `stream` has ready, up to `size` bytes: the count, 0 at its end,
// -1 on failure. Never waits for more once some bytes have arrived.
long readSome(std::FILE* stream, char* buffer, std::size_t size);

// Where reading stands in `stream` and where it ends, when it can be read
// at any offset (a regular file, a block device); nothing otherwise.
struct Extent {
  std::uint64_t position = 0;
  std::uint64_t end = 0;
};
std::optional<Extent> offsetReadable(std::FILE* stream);

// Reads `size` bytes at `offset`, fewer only at the end: the count, -1 on
// failure. Never moves the stream's own position, and may run on any thread.
long readAt(std::FILE* stream, char* buffer, std::size_t size, std::uint64_t offset);

// Asks the system to start sending these bytes of a regular file's stream
// to its device, without waiting for it: a hint, which does nothing where
// the system has no such call.
void startWriteOut(std::FILE* stream, std::uint64_t offset, std::uint64_t length);

// A thread that runs with every signal blocked, so that a signal is always
// handled by the thread that started the tool. Not std::thread: without
// exceptions, its failure to start a thread ends the program, where the
// tool goes on with fewer threads.
struct Thread {
  std::uintptr_t handle = 0;
  void (*work)(void*) = nullptr;
  void* argument = nullptr;
  bool running = false;
};

// Runs work(argument) in a new thread; false when none can be had. `thread`
// stays where it is until joined.
bool startThread(Thread& thread, void (*work)(void*), void* argument);

// Waits for the thread to end, if one runs.
void joinThread(Thread& thread);

// How many processors the tool may run on; at least 1.
unsigned processorCount();

}  // namespace marvolix::system
