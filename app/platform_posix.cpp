#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app/banner.h"
#include "app/platform.h"

namespace marvolix::platform {
namespace {

// How the image reaches the output's name.
enum class Method {
  Direct,   // not a regular file: written straight into it
  Unnamed,  // an unnamed file in the directory, linked in when complete
  Named,    // a hidden temporary name in the directory, renamed when complete
  InPlace,  // the earlier file itself, emptied first (see mustWriteInPlace)
};

// The output being written; there is one per run.
struct Pending {
  Method method = Method::Direct;
  int fd = -1;     // the image's descriptor
  int dirFd = -1;  // the directory that holds the name
  std::string name;
  char tempName[256] = {};
  dev_t device = 0;  // the identity of the image's file
  ino_t inode = 0;
  bool blockDevice = false;
};

Pending pending;

// What a terminating signal removes before the tool ends by it: the file
// `cleanupName` in `cleanupDirFd`, only while that name is still the image's
// file, after emptying `cleanupEmptyFd` when it is set.
volatile std::sig_atomic_t cleanupArmed = 0;
volatile std::sig_atomic_t cleanupEmptyFd = -1;
volatile std::sig_atomic_t cleanupDirFd = -1;
std::atomic<const char*> cleanupName{nullptr};
std::atomic<dev_t> cleanupDevice{0};
std::atomic<ino_t> cleanupInode{0};
static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<dev_t>::is_always_lock_free &&
              std::atomic<ino_t>::is_always_lock_free);

bool handlersInstalled = false;

// Removes `name` in `dirFd` if it is still the file of that identity, never
// a link or another file put there meanwhile. Async-signal-safe.
void removeIfStill(int dirFd, const char* name, dev_t device, ino_t inode) {
  struct stat info {};
  if (fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) && info.st_dev == device &&
      info.st_ino == inode) {
    unlinkat(dirFd, name, 0);
  }
}

extern "C" void cleanUpAndStop(int signalNumber) {
  if (cleanupArmed != 0) {
    if (cleanupEmptyFd >= 0) (void)ftruncate(cleanupEmptyFd, 0);
    removeIfStill(cleanupDirFd, cleanupName, cleanupDevice, cleanupInode);
  }
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);  // delivered as the handler returns
}

// Every signal whose default action ends the process.
constexpr int kTerminatingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

void installHandler(int signalNumber) {
  struct sigaction current {};
  if (sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = cleanUpAndStop;
  sigfillset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
}

void installHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  for (const int signalNumber : kTerminatingSignals) installHandler(signalNumber);
#ifdef SIGRTMIN
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) installHandler(signalNumber);
#endif
}

// Until `name` in the pending directory is removed or renamed, a signal
// removes it (after emptying `emptyFd`, if set).
void armCleanup(const char* name, int emptyFd) {
  installHandlers();
  cleanupArmed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  cleanupEmptyFd = emptyFd;
  cleanupDirFd = pending.dirFd;
  cleanupName = name;
  cleanupDevice = pending.device;
  cleanupInode = pending.inode;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  cleanupArmed = 1;
}

void disarmCleanup() { cleanupArmed = 0; }

// Signals held back while the cleanup and what it protects are set up
// together.
struct SignalsHeld {
  sigset_t before{};
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before, nullptr); }
};

// A descriptor that is not 0, 1 or 2, so that no file the tool opens can
// take the place of a closed standard stream.
int aboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

std::FILE* unbufferedStream(int fd, const char* mode) {
  std::FILE* stream = fdopen(fd, mode);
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

void closeTarget(Target& target) {
  if (target.fd >= 0) close(target.fd);
  if (target.dirFd >= 0) close(target.dirFd);
  target.fd = target.dirFd = -1;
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

bool noteIdentity(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  pending.device = info.st_dev;
  pending.inode = info.st_ino;
  return true;
}

// A new empty file in the pending directory that no name shows yet. It can
// be given a name only through /proc, or by root: without either the file
// could never be put in place.
int createUnnamed() {
#ifdef O_TMPFILE
  if (geteuid() != 0 && access("/proc/self/fd", X_OK) != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return aboveStandard(openat(pending.dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
#else
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// A new empty file under a hidden temporary name, armed for removal.
int createNamed() {
  const SignalsHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    makeTempName(pending.name, pending.tempName);
    const int fd = aboveStandard(
        openat(pending.dirFd, pending.tempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    if (!noteIdentity(fd)) {
      close(fd);
      return -1;
    }
    armCleanup(pending.tempName, -1);
    return fd;
  }
  return -1;
}

void removeTemp() {
  removeIfStill(pending.dirFd, pending.tempName, pending.device, pending.inode);
  disarmCleanup();
}

// The new file gets the earlier file's owner, group and permission bits;
// false when it cannot, and then replacing would change what others see.
bool takeOver(int fd, const struct stat& earlier) {
  struct stat mine {};
  if (fstat(fd, &mine) != 0) return false;
  if ((mine.st_uid != earlier.st_uid || mine.st_gid != earlier.st_gid) &&
      fchown(fd, earlier.st_uid, earlier.st_gid) != 0) {
    return false;
  }
  return fchmod(fd, earlier.st_mode & 07777) == 0;
}

// Written in place when replacing would change what other names see: the
// file has other links, or it is another user's and the tool cannot give it
// back to them.
bool mustWriteInPlace(const struct stat& earlier) {
  return earlier.st_nlink > 1 || (earlier.st_uid != geteuid() && geteuid() != 0);
}

// A fresh file for a regular or a new output: unnamed where the file system
// allows, else under a hidden name. -1 when the directory takes none, or
// when the file could not be made the earlier file's equal.
int createReplacement(const Target& target) {
  pending.method = Method::Unnamed;
  int fd = createUnnamed();
  if (fd < 0) {
    pending.method = Method::Named;
    fd = createNamed();
  }
  if (fd < 0 || target.fd < 0 || takeOver(fd, target.info)) return fd;
  if (pending.method == Method::Named) removeTemp();
  close(fd);
  return -1;
}

OutputOpened openRegular(Target& target, Output& output) {
  int fd = -1;
  if (target.fd < 0 || !mustWriteInPlace(target.info)) {
    fd = createReplacement(target);
  }
  if (fd < 0 && target.fd < 0) return OutputOpened::Failed;
  if (fd < 0) {
    pending.method = Method::InPlace;
    fd = target.fd;
    target.fd = -1;
    pending.device = target.info.st_dev;
    pending.inode = target.info.st_ino;
    const SignalsHeld held;
    if (ftruncate(fd, 0) != 0) {
      close(fd);
      return OutputOpened::Failed;
    }
    armCleanup(pending.name.c_str(), fd);
  }
  pending.fd = fd;
  output.stream = unbufferedStream(fd, "wb");
  output.mayLeaveHoles = true;
  return output.stream != nullptr ? OutputOpened::Ready : OutputOpened::Failed;
}

// Gives the unnamed file a hidden name beside the output, armed for
// removal, so that it can then be renamed over the output.
bool linkUnnamed() {
  const SignalsHeld held;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", pending.fd);
  if (!noteIdentity(pending.fd)) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    makeTempName(pending.name, pending.tempName);
    int linked = linkat(AT_FDCWD, self, pending.dirFd, pending.tempName, AT_SYMLINK_FOLLOW);
#ifdef AT_EMPTY_PATH
    if (linked != 0 && errno == ENOENT) linked = linkat(pending.fd, "", pending.dirFd, pending.tempName, AT_EMPTY_PATH);
#endif
    if (linked == 0) {
      armCleanup(pending.tempName, -1);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

void closePending() {
  if (pending.dirFd >= 0) close(pending.dirFd);
  pending = Pending{};
}

}  // namespace

void prepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd) break;
  }
  signal(SIGPIPE, SIG_IGN);
  // A write past the file size limit then fails with EFBIG instead of killing the process.
  signal(SIGXFSZ, SIG_IGN);
}

bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

bool consoleUsesShiftJis() {
  // The POSIX precedence: the first of these that is set and not empty.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return localeNameIsShiftJis(value);
  }
  return false;
}

bool writeToConsole(std::string_view) { return false; }

std::string nameForOutput(std::string_view name) { return std::string(name); }

std::FILE* openInput(const char* name) {
  const int fd = aboveStandard(open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (fd < 0) return nullptr;
  struct stat info {};
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  return unbufferedStream(fd, "rb");
}

OutputOpened openOutput(const char* name, std::FILE* input, Output& output) {
  closePending();
  Target target;
  if (!findTarget(name, target)) {
    closeTarget(target);
    return OutputOpened::Failed;
  }
  struct stat in {};
  if (target.fd >= 0 &&
      ((fstat(fileno(input), &in) == 0 && sameFile(target.info, in)) || isStandardOutput(target.info))) {
    closeTarget(target);
    return OutputOpened::SameFile;
  }
  pending.dirFd = target.dirFd;
  target.dirFd = -1;
  pending.name = target.name;
  if (target.fd >= 0 && !S_ISREG(target.info.st_mode)) {
    pending.method = Method::Direct;
    pending.fd = target.fd;
    pending.blockDevice = S_ISBLK(target.info.st_mode);
    output.stream = unbufferedStream(target.fd, "wb");
    output.mayLeaveHoles = false;
    if (output.stream != nullptr) return OutputOpened::Ready;
    closePending();
    return OutputOpened::Failed;
  }
  const OutputOpened opened = openRegular(target, output);
  closeTarget(target);
  if (opened != OutputOpened::Ready) closePending();
  return opened;
}

bool commitOutput(Output& output) {
  bool done = true;
  switch (pending.method) {
    case Method::Direct:
      done = !pending.blockDevice || fsync(pending.fd) == 0;
      done = std::fclose(output.stream) == 0 && done;
      break;
    case Method::InPlace:
      done = std::fclose(output.stream) == 0;
      disarmCleanup();
      if (!done) removeIfStill(pending.dirFd, pending.name.c_str(), pending.device, pending.inode);
      break;
    case Method::Unnamed:
      if (!linkUnnamed()) {
        std::fclose(output.stream);
        disarmCleanup();
        done = false;
        break;
      }
      [[fallthrough]];
    case Method::Named:
      done = std::fclose(output.stream) == 0 &&
             renameat(pending.dirFd, pending.tempName, pending.dirFd, pending.name.c_str()) == 0;
      if (!done) removeTemp();
      disarmCleanup();
      break;
  }
  output.stream = nullptr;
  closePending();
  return done;
}

void discardOutput(Output& output) {
  if (pending.method == Method::InPlace) {
    (void)ftruncate(pending.fd, 0);
    removeIfStill(pending.dirFd, pending.name.c_str(), pending.device, pending.inode);
  }
  if (pending.method == Method::Named) removeTemp();
  disarmCleanup();
  if (output.stream != nullptr) std::fclose(output.stream);
  output.stream = nullptr;
  closePending();
}

}  // namespace marvolix::platform
