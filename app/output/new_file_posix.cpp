#include "app/output/new_file_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "app/output/signal_undo_posix.h"
#include "app/output/temp_name.h"
#include "app/platform/descriptor_posix.h"
#include "app/platform/signal_cleanup.h"

namespace marvolix {
namespace {

void makeTempName(const std::string& name, char (&out)[256]) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::string temp = temporaryName<char>(
      name, temporarySeed(static_cast<std::uint64_t>(now.tv_nsec), static_cast<std::uint64_t>(getpid())));
  std::snprintf(out, sizeof out, "%s", temp.c_str());
}

bool noteIdentity(int fd, OutputState& state) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  state.device = info.st_dev;
  state.inode = info.st_ino;
  return true;
}

// A new empty file under a hidden temporary name, armed for removal.
int createNamed(OutputState& state) {
  const CleanupHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    makeTempName(state.name, state.tempName);
    const int fd =
        aboveStandard(openat(state.dirFd, state.tempName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    if (!noteIdentity(fd, state)) {
      unlinkat(state.dirFd, state.tempName, 0);
      close(fd);
      return -1;
    }
    armFor(state);
    return fd;
  }
  return -1;
}

// Links the unnamed file `state.fd` as `name` in the output's directory.
int linkAs(const OutputState& state, const char* name) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", state.fd);
  int linked = linkat(AT_FDCWD, self, state.dirFd, name, AT_SYMLINK_FOLLOW);
#ifdef AT_EMPTY_PATH
  if (linked != 0 && errno == ENOENT) linked = linkat(state.fd, "", state.dirFd, name, AT_EMPTY_PATH);
#endif
  return linked;
}

}  // namespace

// It can be given a name only through /proc, or by root: without either the
// file could never be put in place.
int createUnnamed(const OutputState& state) {
#ifdef O_TMPFILE
  if (geteuid() != 0 && access("/proc/self/fd", X_OK) != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return aboveStandard(openat(state.dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
#else
  (void)state;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

int createNew(OutputState& state) {
  state.unnamed = true;
  const int fd = createUnnamed(state);
  if (fd >= 0) return fd;
  state.unnamed = false;
  return createNamed(state);
}

void dropNew(OutputState& state, int fd) {
  if (!state.unnamed) removeTemp(state);
  close(fd);
}

bool linkUnnamed(OutputState& state) {
  const CleanupHeld held;
  if (!noteIdentity(state.fd, state)) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    makeTempName(state.name, state.tempName);
    if (linkAs(state, state.tempName) == 0) {
      state.unnamed = false;
      armFor(state);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool linkAtName(const OutputState& state) {
  const CleanupHeld held;
  return linkAs(state, state.name.c_str()) == 0;
}

}  // namespace marvolix
