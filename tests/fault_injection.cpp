// Preloaded into the tool by whole-program tests to make the system fail
// where a real machine rarely does, each fault switched on by a variable:
//   MARVOLIX_FAIL_AFTER=N  once N bytes were read from a descriptor other
//                          than the standard ones, it is swapped for a
//                          directory, so the next read fails for real
//   MARVOLIX_NO_THREADS    no thread can be started (as under ulimit -u)
//   MARVOLIX_NO_TMPFILE    the file system has no unnamed files (O_TMPFILE)
//   MARVOLIX_NO_DEV_NULL   /dev/null cannot be opened
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

// The tool's input is the first descriptor above the standard streams
// that it reads from.
extern "C" ssize_t read(int fd, void* buffer, std::size_t count) {
  using Read = ssize_t (*)(int, void*, std::size_t);
  static const auto realRead = real<Read>("read");
  static long long left = bytesLeft();
  if (left < 0 || fd <= 2) return realRead(fd, buffer, count);
  if (left == 0) {
    const int directory = open("/", O_RDONLY | O_DIRECTORY);
    dup2(directory, fd);
    close(directory);
    return realRead(fd, buffer, count);
  }
  const ssize_t got = realRead(fd, buffer, std::min<std::size_t>(count, static_cast<std::size_t>(left)));
  if (got > 0) left -= got;
  return got;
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
