#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "app/descriptor_posix.h"
#include "app/output_file.h"
#include "app/signal_cleanup.h"

namespace marvolix {
namespace {

// How the image reaches the output's name.
enum class Method {
  Direct,   // not a regular file: written straight into it
  Unnamed,  // an unnamed file in the directory, linked in when complete
  Named,    // a hidden temporary name in the directory, renamed when complete
  InPlace,  // the earlier file itself, locked and emptied first
};

}  // namespace

struct OutputState {
  Method method = Method::Direct;
  int fd = -1;      // the image's descriptor, owned by the output's stream
  int lockFd = -1;  // in place: the earlier file, locked until closed
  int dirFd = -1;   // the directory that holds the name
  std::string name;
  char tempName[256] = {};
  dev_t device = 0;  // the identity of the image's file
  ino_t inode = 0;
  dev_t inputDevice = 0;
  ino_t inputInode = 0;
  bool blockDevice = false;
  // The earlier file's permission bits, set again once the image is written
  // when they hold set-user-ID or set-group-ID: a write by a process without
  // CAP_FSETID clears those.
  std::optional<mode_t> earlierMode;
};

void OutputStateDeleter::operator()(OutputState* state) const {
  if (state->lockFd >= 0) close(state->lockFd);
  if (state->dirFd >= 0) close(state->dirFd);
  delete state;
}

namespace {

// The signal handler's copy of what to clean up: in place, the file to
// empty; otherwise the temporary name to remove while it is still the
// image's file.
struct ForSignal {
  int emptyFd = -1;
  int dirFd = -1;
  char tempName[256] = {};
  dev_t device = 0;
  ino_t inode = 0;
};
ForSignal forSignal;

// Removes `name` in `dirFd` if it is still the file of that identity, never
// a link or another file put there meanwhile. Async-signal-safe.
void removeIfStill(int dirFd, const char* name, dev_t device, ino_t inode) {
  struct stat info {};
  if (fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) && info.st_dev == device &&
      info.st_ino == inode) {
    unlinkat(dirFd, name, 0);
  }
}

void cleanUpOnSignal() {
  if (forSignal.emptyFd >= 0) {
    (void)ftruncate(forSignal.emptyFd, 0);
  } else {
    removeIfStill(forSignal.dirFd, forSignal.tempName, forSignal.device, forSignal.inode);
  }
}

// Until disarmed, a signal cleans up what `state` has made.
void armFor(const OutputState& state) {
  const CleanupHeld held;
  disarmCleanup();
  forSignal.emptyFd = state.method == Method::InPlace ? state.lockFd : -1;
  forSignal.dirFd = state.dirFd;
  std::memcpy(forSignal.tempName, state.tempName, sizeof forSignal.tempName);
  forSignal.device = state.device;
  forSignal.inode = state.inode;
  armCleanup(cleanUpOnSignal);
}

void removeTemp(const OutputState& state) {
  const CleanupHeld held;
  removeIfStill(state.dirFd, state.tempName, state.device, state.inode);
  disarmCleanup();
}

// Owns `fd` from here on, also when it fails.
std::FILE* unbufferedStream(int fd) {
  std::FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    close(fd);
    return nullptr;
  }
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool isStandardOutput(const struct stat& info) {
  struct stat out {};
  return (S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode)) && fstat(STDOUT_FILENO, &out) == 0 && sameFile(info, out);
}

#ifdef O_PATH
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Where the output's name leads once symbolic links in its last part are
// followed: the directory, the name in it, and the file there if any, opened
// for writing (opening it is what tells that it may be written).
struct Target {
  int dirFd = -1;
  std::string name;
  int fd = -1;
  struct stat info {};
  ~Target() {
    if (fd >= 0) close(fd);
    if (dirFd >= 0) close(dirFd);
  }
};

bool openTargetIn(int baseDirFd, const std::string& path, Target& target) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  target.name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int dirFd = aboveStandard(openat(baseDirFd, directory.c_str(), kDirectoryFlags));
  if (dirFd < 0) return false;
  if (target.dirFd >= 0) close(target.dirFd);
  target.dirFd = dirFd;
  return !target.name.empty();
}

// A link that led nowhere may still be one that only the system can follow,
// such as /dev/stdout to a pipe. Such a name must lead to a pipe or a device;
// a dangling link leads to nothing and is created.
bool openUnfollowable(const char* name, Target& target) {
  const int fd = aboveStandard(open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (fd < 0) return errno == ENOENT;
  target.fd = fd;
  return fstat(fd, &target.info) == 0 && !S_ISREG(target.info.st_mode);
}

bool findTarget(const char* name, Target& target) {
  std::string path = name;
  for (int hops = 0; hops < 40; ++hops) {
    if (!openTargetIn(target.dirFd >= 0 ? target.dirFd : AT_FDCWD, path, target)) return false;
    const int fd = openat(target.dirFd, target.name.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      target.fd = aboveStandard(fd);
      return target.fd >= 0 && fstat(target.fd, &target.info) == 0;
    }
    if (errno == ENOENT) return hops == 0 || openUnfollowable(name, target);
    if (errno != ELOOP && errno != EMLINK) return false;  // EMLINK: a link, on the BSDs
    char link[4096];
    const ssize_t length = readlinkat(target.dirFd, target.name.c_str(), link, sizeof link);
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof link) return false;
    path.assign(link, static_cast<std::size_t>(length));
  }
  return false;
}

// ".NAME.XXXXXX", different on every call.
void makeTempName(const std::string& name, char (&out)[256]) {
  static unsigned long counter = 0;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 20) ^
                      (++counter * 0x9E3779B97F4A7C15UL);
  char suffix[7];
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 6; ++i) {
    suffix[i] = kDigits[mix % 36];
    mix /= 36;
  }
  suffix[6] = '\0';
  std::snprintf(out, sizeof out, ".%.200s.%s", name.c_str(), suffix);
}

bool noteIdentity(int fd, OutputState& state) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  state.device = info.st_dev;
  state.inode = info.st_ino;
  return true;
}

// A new empty file in the directory that no name shows yet. It can be given
// a name only through /proc, or by root: without either the file could never
// be put in place.
int createUnnamed(const OutputState& state) {
#ifdef O_TMPFILE
  if (geteuid() != 0 && access("/proc/self/fd", X_OK) != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return aboveStandard(openat(state.dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
#else
  (void)state;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// A new empty file under a hidden temporary name, armed for removal.
int createNamed(OutputState& state) {
  const CleanupHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    makeTempName(state.name, state.tempName);
    const int fd =
        aboveStandard(openat(state.dirFd, state.tempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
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

// A new file, unnamed where the file system allows, else under a hidden
// name; errno tells why there is none.
int createNew(OutputState& state) {
  state.method = Method::Unnamed;
  const int fd = createUnnamed(state);
  if (fd >= 0) return fd;
  state.method = Method::Named;
  return createNamed(state);
}

// Drops a new file that will not be used.
void dropNew(OutputState& state, int fd) {
  if (state.method == Method::Named) removeTemp(state);
  close(fd);
}

enum class Carried { Done, Impossible, Failed };

// Refusals mean the new file cannot be made the earlier one's equal; any
// other error is a failure of its own.
Carried carriedUnless(int error) {
  return error == EPERM || error == EACCES || error == ENOTSUP ? Carried::Impossible : Carried::Failed;
}

bool startsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

constexpr const char* kAccessAcl = "system.posix_acl_access";

// Whether the attribute `name` is one the new file takes over. Security
// labels are left to the system, as on any new file.
enum class AttributeKind { Copied, Skipped, Foreign };
AttributeKind kindOf(std::string_view name) {
  if (startsWith(name, "security.")) return AttributeKind::Skipped;
  if (name == kAccessAcl || startsWith(name, "user.")) return AttributeKind::Copied;
  if (startsWith(name, "trusted.") && geteuid() == 0) return AttributeKind::Copied;
  return AttributeKind::Foreign;
}

Carried copyAttribute(int from, int to, const char* name) {
  // Reading a user.* attribute needs read permission, which a writable file
  // may lack.
  const ssize_t size = fgetxattr(from, name, nullptr, 0);
  if (size < 0) return carriedUnless(errno);
  std::string value(static_cast<std::size_t>(size), '\0');
  const ssize_t got = fgetxattr(from, name, value.data(), value.size());
  if (got < 0) return carriedUnless(errno);
  if (fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0) return carriedUnless(errno);
  return Carried::Done;
}

// An ACL the new file inherited from its directory. Asked for first:
// removing is a change the file system records even when there is none.
Carried dropInheritedAcl(int fd) {
  if (fgetxattr(fd, kAccessAcl, nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP)) return Carried::Done;
  if (fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) return carriedUnless(errno);
  return Carried::Done;
}

// The earlier file's ACL and extended attributes on the new file; an ACL the
// new file inherited from its directory goes when the earlier had none.
Carried copyAttributes(int from, int to) {
  const ssize_t size = flistxattr(from, nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? Carried::Done : Carried::Failed;
  if (size == 0) return dropInheritedAcl(to);
  std::string names(static_cast<std::size_t>(size), '\0');
  const ssize_t got = flistxattr(from, names.data(), names.size());
  if (got < 0) return Carried::Failed;
  names.resize(static_cast<std::size_t>(got));
  bool hadAcl = false;
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    const AttributeKind kind = kindOf(name);
    if (kind == AttributeKind::Foreign) return Carried::Impossible;
    if (kind == AttributeKind::Skipped) continue;
    hadAcl = hadAcl || std::strcmp(name, kAccessAcl) == 0;
    const Carried copied = copyAttribute(from, to, name);
    if (copied != Carried::Done) return copied;
  }
  return hadAcl ? Carried::Done : dropInheritedAcl(to);
}

// The new file gets the earlier file's owner, group, attributes and
// permission bits (last: changing the owner clears set-user-ID).
Carried carryOver(int fd, const Target& earlier) {
  struct stat mine {};
  if (fstat(fd, &mine) != 0) return Carried::Failed;
  if ((mine.st_uid != earlier.info.st_uid || mine.st_gid != earlier.info.st_gid) &&
      fchown(fd, earlier.info.st_uid, earlier.info.st_gid) != 0) {
    return carriedUnless(errno);
  }
  const Carried attributes = copyAttributes(earlier.fd, fd);
  if (attributes != Carried::Done) return attributes;
  if (fchmod(fd, earlier.info.st_mode & 07777) != 0) return carriedUnless(errno);
  return Carried::Done;
}

// The earlier file itself: locked against other runs of the tool (waiting
// for them), then emptied, and emptied again by any failure or signal.
OutputOpened openInPlace(Target& target, OutputState& state, Output& output) {
  state.method = Method::InPlace;
  state.lockFd = target.fd;
  target.fd = -1;
  state.device = target.info.st_dev;
  state.inode = target.info.st_ino;
  state.fd = aboveStandard(fcntl(state.lockFd, F_DUPFD_CLOEXEC, 3));
  if (state.fd < 0 || (output.stream = unbufferedStream(state.fd)) == nullptr) return OutputOpened::Failed;
  int locked = -1;
  while ((locked = flock(state.lockFd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  const CleanupHeld held;
  if (locked != 0 || ftruncate(state.lockFd, 0) != 0) {
    std::fclose(output.stream);
    output.stream = nullptr;
    return OutputOpened::Failed;
  }
  armFor(state);
  output.mayLeaveHoles = true;
  output.mainThreadOnly = true;
  output.writeLock = cleanupWriteLock();
  return OutputOpened::Ready;
}

// A regular output: a new file that takes the earlier one's place when it
// can be made its equal, else the earlier file in place.
OutputOpened openRegular(Target& target, OutputState& state, Output& output) {
  const bool earlier = target.fd >= 0;
  if (earlier && target.info.st_nlink > 1) return openInPlace(target, state, output);
  const int fd = createNew(state);
  if (fd < 0) {
    // A directory that takes no new file, and a file that may be written.
    if (earlier && (errno == EACCES || errno == EPERM)) return openInPlace(target, state, output);
    return OutputOpened::Failed;
  }
  const Carried carried = earlier ? carryOver(fd, target) : Carried::Done;
  if (carried != Carried::Done) {
    dropNew(state, fd);
    return carried == Carried::Impossible ? openInPlace(target, state, output) : OutputOpened::Failed;
  }
  state.fd = fd;
  if (earlier) state.earlierMode = target.info.st_mode & 07777;
  output.stream = unbufferedStream(fd);
  if (output.stream == nullptr) {
    if (state.method == Method::Named) removeTemp(state);
    return OutputOpened::Failed;
  }
  output.mayLeaveHoles = true;
  return OutputOpened::Ready;
}

OutputOpened openDirect(Target& target, OutputState& state, Output& output) {
  state.method = Method::Direct;
  state.blockDevice = S_ISBLK(target.info.st_mode);
  state.fd = target.fd;
  target.fd = -1;
  output.stream = unbufferedStream(state.fd);
  return output.stream != nullptr ? OutputOpened::Ready : OutputOpened::Failed;
}

// Gives the unnamed file a hidden name beside the output, armed for
// removal, so that it can then be renamed over the output.
bool linkUnnamed(OutputState& state) {
  const CleanupHeld held;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", state.fd);
  if (!noteIdentity(state.fd, state)) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    makeTempName(state.name, state.tempName);
    int linked = linkat(AT_FDCWD, self, state.dirFd, state.tempName, AT_SYMLINK_FOLLOW);
#ifdef AT_EMPTY_PATH
    if (linked != 0 && errno == ENOENT) linked = linkat(state.fd, "", state.dirFd, state.tempName, AT_EMPTY_PATH);
#endif
    if (linked == 0) {
      armFor(state);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Whether the output's name now leads to the input, moved there during the
// run: the rename would then make the input vanish.
bool nameLeadsToInput(const OutputState& state) {
  struct stat info {};
  return fstatat(state.dirFd, state.name.c_str(), &info, 0) == 0 && info.st_dev == state.inputDevice &&
         info.st_ino == state.inputInode;
}

OutputCommitted commitNew(OutputState& state, std::FILE* stream) {
  if (state.method == Method::Unnamed && !linkUnnamed(state)) {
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
  const CleanupHeld held;
  if (renameat(state.dirFd, state.tempName, state.dirFd, state.name.c_str()) != 0) {
    removeTemp(state);
    return OutputCommitted::Failed;
  }
  disarmCleanup();
  return OutputCommitted::Done;
}

// A failed close empties the file before the lock is let go, as a failure
// during the run would.
OutputCommitted commitInPlace(OutputState& state, std::FILE* stream) {
  const CleanupHeld held;
  const bool closed = std::fclose(stream) == 0;
  if (!closed) (void)ftruncate(state.lockFd, 0);
  disarmCleanup();
  close(state.lockFd);
  state.lockFd = -1;
  return closed ? OutputCommitted::Done : OutputCommitted::Failed;
}

OutputCommitted commitDirect(const OutputState& state, std::FILE* stream) {
  const bool synced = !state.blockDevice || fsync(state.fd) == 0;
  const bool closed = std::fclose(stream) == 0;
  return synced && closed ? OutputCommitted::Done : OutputCommitted::Failed;
}

}  // namespace

OutputOpened openOutput(const char* name, std::FILE* input, Output& output) {
  output = Output{};
  Target target;
  if (!findTarget(name, target)) return OutputOpened::Failed;
  struct stat in {};
  if (fstat(fileno(input), &in) != 0) return OutputOpened::Failed;
  if (target.fd >= 0 && (sameFile(target.info, in) || isStandardOutput(target.info))) return OutputOpened::SameFile;
  std::unique_ptr<OutputState, OutputStateDeleter> state(new OutputState);
  state->dirFd = target.dirFd;
  target.dirFd = -1;
  state->name = target.name;
  state->inputDevice = in.st_dev;
  state->inputInode = in.st_ino;
  const bool direct = target.fd >= 0 && !S_ISREG(target.info.st_mode);
  const OutputOpened opened = direct ? openDirect(target, *state, output) : openRegular(target, *state, output);
  if (opened == OutputOpened::Ready) output.state = std::move(state);
  return opened;
}

OutputCommitted commitOutput(Output& output) {
  OutputState& state = *output.state;
  OutputCommitted committed = OutputCommitted::Done;
  switch (state.method) {
    case Method::Direct: committed = commitDirect(state, output.stream); break;
    case Method::InPlace: committed = commitInPlace(state, output.stream); break;
    case Method::Unnamed:
    case Method::Named: committed = commitNew(state, output.stream); break;
  }
  output.stream = nullptr;
  output.state.reset();
  return committed;
}

void discardOutput(Output& output) {
  if (!output.state) return;
  const OutputState& state = *output.state;
  {
    const CleanupHeld held;
    if (state.method == Method::InPlace) (void)ftruncate(state.lockFd, 0);
    if (state.method == Method::Named) removeIfStill(state.dirFd, state.tempName, state.device, state.inode);
    disarmCleanup();
    if (output.stream != nullptr) std::fclose(output.stream);
  }
  output.stream = nullptr;
  output.state.reset();
}

}  // namespace marvolix
