/*
 * Undoes a half-made output when a signal ends the run. armFor copies the descriptors, the name
 * and the file's identity into one static record and then arms the handler, which truncates or
 * unlinks from that copy alone. removeTemp does the same removal in the ordinary course of a run
 * and disarms.
 */
#include "app/output/signal_undo_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "app/platform/signal_cleanup.h"

namespace marvolix {
namespace {

struct ForSignal {
  int emptyFd = -1;
  int dirFd = -1;
  char tempName[256] = {};
  dev_t device = 0;
  ino_t inode = 0;
};
ForSignal forSignal;

void cleanUpOnSignal() {
  if (forSignal.emptyFd >= 0) (void)ftruncate(forSignal.emptyFd, 0);
  if (forSignal.tempName[0] != '\0') {
    removeIfStill(forSignal.dirFd, forSignal.tempName, forSignal.device, forSignal.inode);
  }
}

}  // namespace

void removeIfStill(int dirFd, const char* name, dev_t device, ino_t inode) {
  struct stat info {};
  if (fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) && info.st_dev == device &&
      info.st_ino == inode) {
    unlinkat(dirFd, name, 0);
  }
}

void armFor(const OutputState& state) {
  const CleanupHeld held;
  disarmCleanup();
  // For the other methods -1 makes the handler skip the truncation.
  forSignal.emptyFd = state.method == OutputMethod::InPlace ? state.lockFd : -1;
  forSignal.dirFd = state.dirFd;
  // Copies the whole array, ending null included, so both arrays must stay the same size.
  std::memcpy(forSignal.tempName, state.tempName, sizeof forSignal.tempName);
  forSignal.device = state.device;
  forSignal.inode = state.inode;
  armCleanup(cleanUpOnSignal);
}

void removeTemp(const OutputState& state) {
  const CleanupHeld held;
  if (state.tempName[0] != '\0') removeIfStill(state.dirFd, state.tempName, state.device, state.inode);
  disarmCleanup();
}

}  // namespace marvolix
