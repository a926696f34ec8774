#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace marvolix
