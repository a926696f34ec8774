// Preloaded into the tool by whole-program tests to make the system fail
// where a real machine rarely does, each fault switched on by a variable:
//   MARVOLIX_FAIL_AFTER=N  once N bytes were read (read or pread, on any
//                          thread) from a descriptor other than the
//                          standard ones, it is swapped for a directory,
//                          so the next read fails for real
//   MARVOLIX_NO_THREADS    no thread can be started (as under ulimit -u)
//   MARVOLIX_NO_TMPFILE    the file system has no unnamed files (O_TMPFILE)
//   MARVOLIX_NO_DEV_NULL   /dev/null cannot be opened
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

long long bytesLeft() {
  const char* setting = std::getenv("MARVOLIX_FAIL_AFTER");
  return setting != nullptr ? std::atoll(setting) : -1;
}

bool fault(const char* variable) { return std::getenv(variable) != nullptr; }

mode_t modeArgument(int flags, va_list arguments) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// The bytes still to be read before the input fails; -1: never.
std::atomic<long long>& bytesToFail() {
  static std::atomic<long long> left{bytesLeft()};
  return left;
}

// How much of `count` may be read from `fd` now; 0 once the input has been
// swapped for a directory, whose reads fail.
std::size_t allowed(int fd, std::size_t count) {
  std::atomic<long long>& left = bytesToFail();
  if (left.load() < 0 || fd <= 2) return count;
  if (left.load() == 0) {
    const int directory = open("/", O_RDONLY | O_DIRECTORY);
    dup2(directory, fd);
    close(directory);
    return count;
  }
  return std::min<std::size_t>(count, static_cast<std::size_t>(left.load()));
}

void taken(int fd, ssize_t got) {
  std::atomic<long long>& left = bytesToFail();
  if (fd > 2 && got > 0 && left.load() > 0) left.fetch_sub(std::min<long long>(got, left.load()));
}

}  // namespace

// The tool's input is the first descriptor above the standard streams
// that it reads from.
extern "C" ssize_t read(int fd, void* buffer, std::size_t count) {
  using Read = ssize_t (*)(int, void*, std::size_t);
  static const auto realRead = real<Read>("read");
  const ssize_t got = realRead(fd, buffer, allowed(fd, count));
  taken(fd, got);
  return got;
}

extern "C" ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
  using Pread = ssize_t (*)(int, void*, std::size_t, off_t);
  static const auto realPread = real<Pread>("pread");
  const ssize_t got = realPread(fd, buffer, allowed(fd, count), offset);
  taken(fd, got);
  return got;
}

extern "C" ssize_t pread64(int fd, void* buffer, std::size_t count, off_t offset) {
  return pread(fd, buffer, count, offset);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto realCreate = real<Create>("pthread_create");
  if (fault("MARVOLIX_NO_THREADS")) return EAGAIN;
  return realCreate(thread, attributes, start, argument);
}

extern "C" int openat(int dirFd, const char* path, int flags, ...) {
  using Openat = int (*)(int, const char*, int, ...);
  static const auto realOpenat = real<Openat>("openat");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  if ((flags & O_TMPFILE) == O_TMPFILE && fault("MARVOLIX_NO_TMPFILE")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return realOpenat(dirFd, path, flags, mode);
}

extern "C" int open(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static const auto realOpen = real<Open>("open");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  if (std::strcmp(path, "/dev/null") == 0 && fault("MARVOLIX_NO_DEV_NULL")) {
    errno = ENOENT;
    return -1;
  }
  return realOpen(path, flags, mode);
}
