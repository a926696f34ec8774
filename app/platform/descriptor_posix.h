#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// Shared by the POSIX units of app/.
namespace marvolix {

// `fd` moved to a descriptor above 0, 1 and 2 (closing `fd`), so that no file
// the tool opens takes the place of a closed standard stream; -1 stays -1.
inline int aboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

// `fd` as an unbuffered stream opened with `mode`; owns `fd` from here on,
// also when it fails.
inline std::FILE* unbufferedStream(int fd, const char* mode) {
  std::FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) {
    close(fd);
    return nullptr;
  }
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

}  // namespace marvolix
