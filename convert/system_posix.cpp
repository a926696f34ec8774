#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "convert/system.h"

namespace marvolix::system {
namespace {

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

void* runThread(void* argument) {
  const Thread& thread = *static_cast<const Thread*>(argument);
  thread.work(thread.argument);
  return nullptr;
}

}  // namespace

// A stream without a descriptor (in memory) is read through the C library.
long readSome(std::FILE* stream, char* buffer, std::size_t size) {
  const int fd = fileno(stream);
  if (fd < 0) {
    const std::size_t got = std::fread(buffer, 1, size, stream);
    return got > 0 || std::ferror(stream) == 0 ? static_cast<long>(got) : -1;
  }
  for (;;) {
    const ssize_t got = read(fd, buffer, size);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

std::optional<Extent> offsetReadable(std::FILE* stream) {
  const int fd = fileno(stream);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) return std::nullopt;
  const off_t position = lseek(fd, 0, SEEK_CUR);
  const off_t end = lseek(fd, 0, SEEK_END);
  if (position < 0 || end < 0 || lseek(fd, position, SEEK_SET) != position) return std::nullopt;
  return Extent{static_cast<std::uint64_t>(position), static_cast<std::uint64_t>(end)};
}

long readAt(std::FILE* stream, char* buffer, std::size_t size, std::uint64_t offset) {
  const int fd = fileno(stream);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long>(done);
}

// A file system that puts off choosing where written bytes go (ext4 among
// them) does that for the whole file inside the rename that makes it replace
// another; started during the run, that work overlaps the rest. A failure
// here is not looked at: the write-out it would report fails no sooner
// without the hint.
void startWriteOut(std::FILE* stream, std::uint64_t offset, std::uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  (void)sync_file_range(fileno(stream), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)stream;
  (void)offset;
  (void)length;
#endif
}

// The new thread inherits the mask, which is blocked only while it starts.
bool startThread(Thread& thread, void (*work)(void*), void* argument) {
  thread.work = work;
  thread.argument = argument;
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_t handle{};
  thread.running = pthread_create(&handle, nullptr, runThread, &thread) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (thread.running) std::memcpy(&thread.handle, &handle, sizeof handle);
  return thread.running;
}

void joinThread(Thread& thread) {
  if (!thread.running) return;
  pthread_t handle{};
  std::memcpy(&handle, &thread.handle, sizeof handle);
  pthread_join(handle, nullptr);
  thread.running = false;
}

// The processors this process may run on: a CPU affinity mask (taskset, a
// container's cpuset) can allow fewer than the machine has online, and
// workers beyond them only wait and cost memory.
unsigned processorCount() {
#ifdef CPU_COUNT
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
#endif
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace marvolix::system
