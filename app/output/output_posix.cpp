#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "app/output/carry_over_posix.h"
#include "app/output/new_file_posix.h"
#include "app/output/output.h"
#include "app/output/signal_undo_posix.h"
#include "app/output/state_posix.h"
#include "app/output/target_posix.h"
#include "app/platform/descriptor_posix.h"
#include "app/platform/signal_cleanup.h"

namespace marvolix {

void OutputStateDeleter::operator()(OutputState* state) const {
  if (state->lockFd >= 0) close(state->lockFd);
  if (state->earlierFd >= 0) close(state->earlierFd);
  if (state->dirFd >= 0) close(state->dirFd);
  delete state;
}

namespace {

int lockOnce(int fd, int how) {
  int locked = -1;
  while ((locked = flock(fd, how)) != 0 && errno == EINTR) {
  }
  return locked;
}

// Waits for another run that holds the file; after about a second tells
// `onLongWait`, once.
int lockWaiting(int fd, LongWaitNotice onLongWait, const char* name) {
  if (onLongWait == nullptr) return lockOnce(fd, LOCK_EX);
  for (int tries = 0; tries < 20; ++tries) {
    if (lockOnce(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK) return -1;
    const struct timespec pause { 0, 50'000'000 };
    nanosleep(&pause, nullptr);
  }
  if (lockOnce(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  onLongWait(name);
  return lockOnce(fd, LOCK_EX);
}

// The earlier file itself (`fd`, taken over): locked against other runs of
// the tool, then emptied, and emptied again by any failure or signal.
OutputOpened openInPlace(int fd, const struct stat& info, OutputState& state, Output& output,
                         LongWaitNotice onLongWait) {
  state.method = OutputMethod::InPlace;
  state.lockFd = fd;
  state.device = info.st_dev;
  state.inode = info.st_ino;
  state.fd = aboveStandard(fcntl(state.lockFd, F_DUPFD_CLOEXEC, 3));
  if (state.fd < 0 || (output.image.stream = unbufferedStream(state.fd, "wb")) == nullptr) return OutputOpened::Failed;
  const int locked = lockWaiting(state.lockFd, onLongWait, state.shownName);
  const CleanupHeld held;
  if (locked != 0 || ftruncate(state.lockFd, 0) != 0) {
    std::fclose(output.image.stream);
    output.image.stream = nullptr;
    return OutputOpened::Failed;
  }
  armFor(state);
  output.image.mayLeaveHoles = true;
  output.image.mainThreadOnly = true;
  output.image.writeLock = cleanupWriteLock();
  return OutputOpened::Ready;
}

OutputOpened openTargetInPlace(Target& target, OutputState& state, Output& output, LongWaitNotice onLongWait) {
  const int fd = target.fd;
  target.fd = -1;
  return openInPlace(fd, target.info, state, output, onLongWait);
}

OutputOpened afterRefusal(const OutputFacts& facts, Target& target, OutputState& state, Output& output,
                          LongWaitNotice onLongWait) {
  if (methodAfterRefusal(facts) != OutputMethod::InPlace) return OutputOpened::Failed;
  return openTargetInPlace(target, state, output, onLongWait);
}

// A new file that takes the earlier one's place, made its equal first.
OutputOpened openReplacing(const OutputFacts& facts, Target& target, OutputState& state, Output& output,
                           LongWaitNotice onLongWait) {
  state.method = OutputMethod::Replace;
  const int fd = createNew(state);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return afterRefusal(facts, target, state, output, onLongWait);
    return OutputOpened::Failed;
  }
  const Carried carried = facts.exists ? carryOver(fd, target.fd, target.info) : Carried::Done;
  if (carried != Carried::Done) {
    dropNew(state, fd);
    if (carried == Carried::Impossible) return afterRefusal(facts, target, state, output, onLongWait);
    return OutputOpened::Failed;
  }
  state.fd = fd;
  if (facts.exists) {
    state.earlierMode = target.info.st_mode & 07777;
    state.earlierFd = target.fd;
    target.fd = -1;
  }
  output.image.stream = unbufferedStream(fd, "wb");
  if (output.image.stream == nullptr) {
    if (!state.unnamed) removeTemp(state);
    return OutputOpened::Failed;
  }
  output.image.mayLeaveHoles = true;
  return OutputOpened::Ready;
}

// A new name in a directory that lets no name go: an unnamed file linked in
// under the name when complete, else the name made at once and written by
// the rules of writing in place.
OutputOpened openAtName(OutputState& state, Output& output) {
  state.method = OutputMethod::LinkAtName;
  state.fd = createUnnamed(state);
  if (state.fd < 0) {
    const int fd = aboveStandard(
        openat(state.dirFd, state.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) return OutputOpened::Failed;
    return openInPlace(fd, info, state, output, nullptr);
  }
  state.unnamed = true;
  output.image.stream = unbufferedStream(state.fd, "wb");
  output.image.mayLeaveHoles = true;
  return output.image.stream != nullptr ? OutputOpened::Ready : OutputOpened::Failed;
}

OutputOpened openDirect(Target& target, OutputState& state, Output& output) {
  state.method = OutputMethod::Direct;
  state.blockDevice = S_ISBLK(target.info.st_mode);
  state.fd = target.fd;
  target.fd = -1;
  output.image.stream = unbufferedStream(state.fd, "wb");
  return output.image.stream != nullptr ? OutputOpened::Ready : OutputOpened::Failed;
}

bool nameLeadsToInput(const OutputState& state) { return leadsTo(state.dirFd, state.name, state.input); }

// A small block: the tool must work with a small stack.
bool copyAll(int from, int to) {
  char block[8192];
  for (;;) {
    const ssize_t got = read(from, block, sizeof block);
    if (got == 0) return true;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(to, block + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
    }
  }
}

// The rename was refused for a reason nobody could foresee: the complete
// image, read back from its hidden name, goes into the earlier file by the
// rules of writing in place rather than being thrown away.
OutputCommitted intoEarlierInPlace(OutputState& state) {
  const int image = aboveStandard(openat(state.dirFd, state.tempName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  const bool ours = image >= 0 && fstat(image, &info) == 0 && info.st_dev == state.device && info.st_ino == state.inode;
  bool written = false;
  if (ours && state.earlierFd >= 0 && lockOnce(state.earlierFd, LOCK_EX) == 0) {
    OutputState both = state;  // a signal empties the earlier file and removes the hidden name
    both.method = OutputMethod::InPlace;
    both.lockFd = state.earlierFd;
    {
      const CleanupHeld held;
      written = ftruncate(state.earlierFd, 0) == 0;
      armFor(both);
    }
    written = written && copyAll(image, state.earlierFd);
    // The writes cleared any set-ID bits, as on every file written in place.
    if (written && state.earlierMode && (*state.earlierMode & (S_ISUID | S_ISGID)) != 0) {
      written = fchmod(state.earlierFd, *state.earlierMode) == 0;
    }
    const CleanupHeld held;
    if (!written) (void)ftruncate(state.earlierFd, 0);
    removeTemp(state);  // and disarms
  } else {
    removeTemp(state);
  }
  if (image >= 0) close(image);
  return written ? OutputCommitted::Done : OutputCommitted::Failed;
}

OutputCommitted commitReplacing(OutputState& state, std::FILE* stream) {
  if (state.unnamed && !linkUnnamed(state)) {
    std::fclose(stream);
    return OutputCommitted::Failed;
  }
  const bool setId = state.earlierMode && (*state.earlierMode & (S_ISUID | S_ISGID)) != 0;
  const bool modeKept = !setId || fchmod(state.fd, *state.earlierMode) == 0;
  if (std::fclose(stream) != 0 || !modeKept) {
    removeTemp(state);
    return OutputCommitted::Failed;
  }
  // The input can still be moved here between this look and the rename; the
  // rename would then replace it. Linking an unnamed file waits for a rename
  // under way in the directory, so the window is two system calls; with a
  // hidden name it also holds a move that the system is still completing
  // (writing the moved file out first can take milliseconds).
  if (nameLeadsToInput(state)) {
    removeTemp(state);
    return OutputCommitted::SameFile;
  }
  {
    const CleanupHeld held;
    if (renameat(state.dirFd, state.tempName, state.dirFd, state.name.c_str()) == 0) {
      disarmCleanup();
      return OutputCommitted::Done;
    }
  }
  return intoEarlierInPlace(state);
}

// Linked only once closed, so that a failed close shows nothing; through a
// second descriptor, since the close ends the stream's.
OutputCommitted commitAtName(OutputState& state, std::FILE* stream) {
  state.fd = aboveStandard(fcntl(state.fd, F_DUPFD_CLOEXEC, 3));
  const bool closed = std::fclose(stream) == 0;
  const bool linked = closed && state.fd >= 0 && linkAtName(state);
  if (state.fd >= 0) close(state.fd);
  return linked ? OutputCommitted::Done : OutputCommitted::Failed;
}

// A failed close, or the input moved onto the name meanwhile, empties the
// file before the lock is let go, as a failure during the run would. Both
// closes are held, the file's last one too, which may write it out for
// milliseconds: a signal then ends the tool once the file holds the complete
// image, as one during the final rename of a replacement does. Once the
// last close is done, nothing could empty the file without the lock.
OutputCommitted commitInPlace(OutputState& state, std::FILE* stream) {
  OutputCommitted committed = OutputCommitted::Failed;
  const CleanupHeld held;
  if (std::fclose(stream) == 0) committed = nameLeadsToInput(state) ? OutputCommitted::SameFile : OutputCommitted::Done;
  if (committed != OutputCommitted::Done) (void)ftruncate(state.lockFd, 0);
  disarmCleanup();
  close(state.lockFd);
  state.lockFd = -1;
  return committed;
}

OutputCommitted commitDirect(const OutputState& state, std::FILE* stream) {
  const bool synced = !state.blockDevice || fsync(state.fd) == 0;
  const bool closed = std::fclose(stream) == 0;
  return synced && closed ? OutputCommitted::Done : OutputCommitted::Failed;
}

// The input, or what standard output writes, named as the output; looked at
// before anything is opened, so that a file the tool may not write is
// recognised too.
bool namesTheInput(const char* name, const struct stat& input) {
  struct stat info {};
  return stat(name, &info) == 0 && (sameFile(info, input) || isStandardOutput(info));
}

OutputOpened openBy(OutputMethod method, const OutputFacts& facts, Target& target, OutputState& state, Output& output,
                    LongWaitNotice onLongWait) {
  switch (method) {
    case OutputMethod::Direct: return openDirect(target, state, output);
    case OutputMethod::Replace: return openReplacing(facts, target, state, output, onLongWait);
    case OutputMethod::LinkAtName: return openAtName(state, output);
    case OutputMethod::InPlace: return openTargetInPlace(target, state, output, onLongWait);
    case OutputMethod::Refuse: break;
  }
  return OutputOpened::Failed;
}

}  // namespace

OutputOpened openOutput(const char* name, std::FILE* input, Output& output, LongWaitNotice onLongWait) {
  output = Output{};
  struct stat in {};
  if (fstat(fileno(input), &in) != 0) return OutputOpened::Failed;
  if (namesTheInput(name, in)) return OutputOpened::SameFile;
  Target target;
  if (!findTarget(name, target)) return OutputOpened::Failed;
  if (target.fd >= 0 && (sameFile(target.info, in) || isStandardOutput(target.info))) return OutputOpened::SameFile;
  const OutputFacts facts = factsOf(target);
  std::unique_ptr<OutputState, OutputStateDeleter> state(new OutputState);
  state->dirFd = target.dirFd;
  target.dirFd = -1;
  state->name = target.name;
  state->shownName = name;
  state->input = in;
  const OutputOpened opened = openBy(chooseOutputMethod(facts), facts, target, *state, output, onLongWait);
  if (opened == OutputOpened::Ready) output.state = std::move(state);
  return opened;
}

OutputCommitted commitOutput(Output& output) {
  OutputState& state = *output.state;
  OutputCommitted committed = OutputCommitted::Failed;
  switch (state.method) {
    case OutputMethod::Direct: committed = commitDirect(state, output.image.stream); break;
    case OutputMethod::InPlace: committed = commitInPlace(state, output.image.stream); break;
    case OutputMethod::Replace: committed = commitReplacing(state, output.image.stream); break;
    case OutputMethod::LinkAtName: committed = commitAtName(state, output.image.stream); break;
    case OutputMethod::Refuse: break;
  }
  output.image.stream = nullptr;
  output.state.reset();
  return committed;
}

void discardOutput(Output& output) {
  discardBy(output, [](const OutputState& state) {
    if (state.method == OutputMethod::InPlace) (void)ftruncate(state.lockFd, 0);
    if (state.method == OutputMethod::Replace && !state.unnamed) {
      removeIfStill(state.dirFd, state.tempName, state.device, state.inode);
    }
  });
}

}  // namespace marvolix
