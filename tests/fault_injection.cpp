// Preloaded into the tool by whole-program tests to make the system fail
// where a real machine rarely does, each fault switched on by a variable:
//   MARVOLIX_FAIL_AFTER=N  once N bytes were read (read or pread, on any
//                          thread) from a descriptor other than the
//                          standard ones, it is swapped for a directory,
//                          so the next read fails for real
//   MARVOLIX_TRUNCATE=N:PATH  once the file at PATH (absolute) has been
//                          read from, it is cut to N bytes, as another
//                          program may do
//   MARVOLIX_NO_THREADS    no thread can be started (as under ulimit -u)
//   MARVOLIX_NO_TMPFILE    the file system has no unnamed files (O_TMPFILE)
//   MARVOLIX_NO_DEV_NULL   /dev/null cannot be opened
//   MARVOLIX_FAIL_CLOSE    closing a stream written to a regular file fails
//                          (the file is closed, as after a real failure)
//   MARVOLIX_FAIL_LINK     linkat fails (an unnamed file gets no name)
//   MARVOLIX_FAIL_RENAME   renameat fails
//   MARVOLIX_FAIL_FSYNC    fsync fails
//   MARVOLIX_NO_INODES     no new file can be made (ENOSPC), as on a file
//                          system without free inodes
//   MARVOLIX_INTERRUPT_READS  every other read from a descriptor other than
//                          the standard ones fails with EINTR, as when a
//                          signal arrives during the read
//   MARVOLIX_SIGNAL_IN_LINK    SIGTERM raised just after a linkat that worked
//   MARVOLIX_SIGNAL_IN_RENAME  SIGTERM raised just before a renameat
//   MARVOLIX_SIGNAL_IN_CLOSE   SIGTERM raised as a file open for writing is
//                              closed (fclose of the image, close of the
//                              earlier file written in place)
//   MARVOLIX_HIDDEN_NAME_TAKEN  the first hidden name the tool makes (by
//                              openat with O_EXCL or by linkat) is there
//                              already: another program's empty file
//   MARVOLIX_DECOY_IN_RENAME   just before a renameat (with
//                              MARVOLIX_FAIL_RENAME: one that is refused),
//                              another file holding "decoy" is renamed over
//                              the name the tool renames from
//   MARVOLIX_NO_MODES    the file system holds no owners or modes: fchmod
//                        and fchown fail with ENOSYS, as on FUSE FAT drivers
//   MARVOLIX_WRITES_ON_MAIN    an fwrite to a file (not 0, 1, 2) from any
//                              thread but the main one fails (EIO)
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The input is opened for reading only: it is cut through a second,
// writable descriptor of the same file, and only that file.
void truncateOnce(int fd) {
  static std::atomic<bool> done{false};
  const char* setting = std::getenv("MARVOLIX_TRUNCATE");
  const char* path = setting != nullptr ? std::strchr(setting, ':') : nullptr;
  if (path == nullptr || fd <= 2 || done.load()) return;
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return;
  target[length] = '\0';
  if (std::strcmp(target, path + 1) != 0 || done.exchange(true)) return;
  const int writable = ::open(link, O_WRONLY);
  if (writable >= 0) {
    (void)ftruncate(writable, std::atoll(setting));
    close(writable);
  }
}

// Counts a read of `got` bytes from `fd` against the faults; returns `got`.
ssize_t taken(int fd, ssize_t got) {
  std::atomic<long long>& left = bytesToFail();
  if (fd > 2 && got > 0 && left.load() > 0) left.fetch_sub(std::min<long long>(got, left.load()));
  if (got > 0) truncateOnce(fd);
  return got;
}

}  // namespace

namespace {

// Whether this read is interrupted before it takes a byte; errno is EINTR then.
bool interruptedRead(int fd) {
  static std::atomic<unsigned> reads{0};
  if (fd <= 2 || !fault("MARVOLIX_INTERRUPT_READS") || reads.fetch_add(1) % 2 != 0) return false;
  errno = EINTR;
  return true;
}

}  // namespace

// The tool's input is the first descriptor above the standard streams
// that it reads from.
extern "C" ssize_t read(int fd, void* buffer, std::size_t count) {
  using Read = ssize_t (*)(int, void*, std::size_t);
  static const auto realRead = real<Read>("read");
  if (interruptedRead(fd)) return -1;
  return taken(fd, realRead(fd, buffer, allowed(fd, count)));
}

extern "C" ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
  using Pread = ssize_t (*)(int, void*, std::size_t, off_t);
  static const auto realPread = real<Pread>("pread");
  return taken(fd, realPread(fd, buffer, allowed(fd, count), offset));
}

// The tool, built with large-file offsets, calls this form: its offset has
// 64 bits also where off_t has 32.
extern "C" ssize_t pread64(int fd, void* buffer, std::size_t count, off64_t offset) {
  using Pread64 = ssize_t (*)(int, void*, std::size_t, off64_t);
  static const auto realPread64 = real<Pread64>("pread64");
  return taken(fd, realPread64(fd, buffer, allowed(fd, count), offset));
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto realCreate = real<Create>("pthread_create");
  if (fault("MARVOLIX_NO_THREADS")) return EAGAIN;
  return realCreate(thread, attributes, start, argument);
}

namespace {

// The faults of making a file; -1 with errno set when one applies.
int fileFault(int flags) {
  if ((flags & O_TMPFILE) == O_TMPFILE && fault("MARVOLIX_NO_TMPFILE")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (((flags & O_TMPFILE) == O_TMPFILE || (flags & O_CREAT) != 0) && fault("MARVOLIX_NO_INODES")) {
    errno = ENOSPC;
    return -1;
  }
  return 0;
}

bool deviceFault(const char* path) {
  if (std::strcmp(path, "/dev/null") != 0 || !fault("MARVOLIX_NO_DEV_NULL")) return false;
  errno = ENOENT;
  return true;
}

using Openat = int (*)(int, const char*, int, ...);
using Open = int (*)(const char*, int, ...);

}  // namespace

namespace {

// Makes the hidden name `name` in `dirFd` exist before the tool makes it,
// the first time only.
void takeHiddenNameFirst(int dirFd, const char* name) {
  static std::atomic<bool> taken{false};
  const char* slash = std::strrchr(name, '/');
  const char* last = slash != nullptr ? slash + 1 : name;
  if (last[0] != '.' || last[1] == '\0' || !fault("MARVOLIX_HIDDEN_NAME_TAKEN") || taken.exchange(true)) return;
  static const auto realOpenat = real<Openat>("openat");
  const int fd = realOpenat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) close(fd);
}

}  // namespace

extern "C" int openat(int dirFd, const char* path, int flags, ...) {
  static const auto realOpenat = real<Openat>("openat");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  if ((flags & O_EXCL) != 0) takeHiddenNameFirst(dirFd, path);
  return fileFault(flags) != 0 ? -1 : realOpenat(dirFd, path, flags, mode);
}

extern "C" int open(const char* path, int flags, ...) {
  static const auto realOpen = real<Open>("open");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  return deviceFault(path) || fileFault(flags) != 0 ? -1 : realOpen(path, flags, mode);
}

// A tool built with large-file offsets calls the ...64 names. On the 64-bit
// systems these faults are used on, the C library makes each the same
// function as its plain name, and so do these.
extern "C" int openat64(int dirFd, const char* path, int flags, ...) __attribute__((alias("openat")));
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));

// Only the image's stream: a regular file open for writing.
extern "C" int fclose(std::FILE* stream) {
  using Fclose = int (*)(std::FILE*);
  static const auto realFclose = real<Fclose>("fclose");
  struct stat info {};
  const int fd = fileno(stream);
  const bool image =
      fd > 2 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY;
  if (image && fault("MARVOLIX_SIGNAL_IN_CLOSE")) raise(SIGTERM);
  const int closed = realFclose(stream);
  if (!image || !fault("MARVOLIX_FAIL_CLOSE")) return closed;
  errno = EIO;
  return EOF;
}

extern "C" int linkat(int fromDirFd, const char* from, int toDirFd, const char* to, int flags) {
  using Linkat = int (*)(int, const char*, int, const char*, int);
  static const auto realLinkat = real<Linkat>("linkat");
  if (!fault("MARVOLIX_FAIL_LINK")) {
    takeHiddenNameFirst(toDirFd, to);
    const int linked = realLinkat(fromDirFd, from, toDirFd, to, flags);
    if (linked == 0 && fault("MARVOLIX_SIGNAL_IN_LINK")) raise(SIGTERM);
    return linked;
  }
  errno = EIO;
  return -1;
}

extern "C" int renameat(int fromDirFd, const char* from, int toDirFd, const char* to) {
  using Renameat = int (*)(int, const char*, int, const char*);
  static const auto realRenameat = real<Renameat>("renameat");
  if (fault("MARVOLIX_SIGNAL_IN_RENAME")) raise(SIGTERM);
  if (fault("MARVOLIX_DECOY_IN_RENAME")) {
    static const auto realOpenat = real<Openat>("openat");
    const int decoy = realOpenat(fromDirFd, ".decoy", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (decoy >= 0) {
      (void)!write(decoy, "decoy", 5);
      close(decoy);
      realRenameat(fromDirFd, ".decoy", fromDirFd, from);
    }
  }
  if (!fault("MARVOLIX_FAIL_RENAME")) return realRenameat(fromDirFd, from, toDirFd, to);
  errno = EIO;
  return -1;
}

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const auto realFsync = real<Fsync>("fsync");
  if (!fault("MARVOLIX_FAIL_FSYNC")) return realFsync(fd);
  errno = EIO;
  return -1;
}

// The image writer's blocks go out through fwrite; a second thread's write
// to the image fails, so that a run written in place shows it.
extern "C" std::size_t fwrite(const void* bytes, std::size_t size, std::size_t count, std::FILE* stream) {
  using Fwrite = std::size_t (*)(const void*, std::size_t, std::size_t, std::FILE*);
  static const auto realFwrite = real<Fwrite>("fwrite");
  if (fileno(stream) > 2 && fault("MARVOLIX_WRITES_ON_MAIN") && syscall(SYS_gettid) != getpid()) {
    errno = EIO;
    return 0;
  }
  return realFwrite(bytes, size, count, stream);
}

namespace {

int withoutModes() {
  errno = ENOSYS;
  return -1;
}

}  // namespace

extern "C" int fchmod(int fd, mode_t mode) {
  using Fchmod = int (*)(int, mode_t);
  static const auto realFchmod = real<Fchmod>("fchmod");
  return fault("MARVOLIX_NO_MODES") ? withoutModes() : realFchmod(fd, mode);
}

extern "C" int fchown(int fd, uid_t owner, gid_t group) {
  using Fchown = int (*)(int, uid_t, gid_t);
  static const auto realFchown = real<Fchown>("fchown");
  return fault("MARVOLIX_NO_MODES") ? withoutModes() : realFchown(fd, owner, group);
}

extern "C" int close(int fd) {
  using Close = int (*)(int);
  static const auto realClose = real<Close>("close");
  struct stat info {};
  if (fd > 2 && fault("MARVOLIX_SIGNAL_IN_CLOSE") && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY) {
    raise(SIGTERM);
  }
  return realClose(fd);
}
