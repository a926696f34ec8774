#include <io.h>
#include <process.h>
#include <windows.h>

#include <bit>

#include "convert/system.h"

namespace marvolix::system {
namespace {

HANDLE handleOf(std::FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }

unsigned __stdcall runThread(void* argument) {
  const Thread& thread = *static_cast<const Thread*>(argument);
  thread.work(thread.argument);
  return 0;
}

}  // namespace

long readSome(std::FILE* stream, char* buffer, std::size_t size) {
  const int fd = _fileno(stream);
  if (fd < 0) {
    const std::size_t got = std::fread(buffer, 1, size, stream);
    return got > 0 || std::ferror(stream) == 0 ? static_cast<long>(got) : -1;
  }
  return _read(fd, buffer, static_cast<unsigned>(size));
}

std::optional<Extent> offsetReadable(std::FILE* stream) {
  const int fd = _fileno(stream);
  // Pipes and consoles are turned away before the seeks below, whose results would mean nothing on
  // them.
  if (fd < 0 || GetFileType(handleOf(stream)) != FILE_TYPE_DISK) return std::nullopt;
  const __int64 position = _lseeki64(fd, 0, SEEK_CUR);
  const __int64 end = _lseeki64(fd, 0, SEEK_END);
  if (position < 0 || end < 0 || _lseeki64(fd, position, SEEK_SET) != position) return std::nullopt;
  return Extent{static_cast<std::uint64_t>(position), static_cast<std::uint64_t>(end)};
}

// A read with an offset of its own. It also moves the handle's position,
// which nothing reads by once reading at offsets has begun.
long readAt(std::FILE* stream, char* buffer, std::size_t size, std::uint64_t offset) {
  const HANDLE handle = handleOf(stream);
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED at{};
    const std::uint64_t where = offset + done;
    // The 64-bit offset is split in two halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD got = 0;
    if (!ReadFile(handle, buffer + done, static_cast<DWORD>(size - done), &got, &at)) {
      // With an OVERLAPPED, a read starting at the end fails with this code; the bytes gathered so
      // far still count.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<long>(done);
}

// The cache manager writes a file out on its own schedule.
void startWriteOut(std::FILE*, std::uint64_t, std::uint64_t) {}

bool startThread(Thread& thread, void (*work)(void*), void* argument) {
  thread.work = work;
  thread.argument = argument;
  // work and argument are set first because the thread may run before this returns; a result of 0
  // means failure.
  const std::uintptr_t handle = _beginthreadex(nullptr, 0, runThread, &thread, 0, nullptr);
  thread.running = handle != 0;
  thread.handle = handle;
  return thread.running;
}

void joinThread(Thread& thread) {
  if (!thread.running) return;
  const HANDLE handle = reinterpret_cast<HANDLE>(thread.handle);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
  // Makes a second join return at once instead of using the closed handle.
  thread.running = false;
}

// The processors this process may run on: an affinity mask (start /affinity,
// a job object) can allow fewer than the machine has, and workers beyond
// them only wait and cost memory.
unsigned processorCount() {
  DWORD_PTR allowed = 0;
  DWORD_PTR everyOne = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &allowed, &everyOne) != 0 && allowed != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(allowed)));
  }
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1;
}

}  // namespace marvolix::system
