#include "app/output/target_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "app/platform/descriptor_posix.h"

namespace marvolix {

Target::~Target() {
  if (fd >= 0) close(fd);
  if (dirFd >= 0) close(dirFd);
}

namespace {

#ifdef O_PATH
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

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

// The system's word on what `fd` is: the mount it is on, whether it is a
// mount's root, an append-only or immutable file. Nothing known where the
// system has no such word.
struct Attributes {
  bool mountKnown = false;
  std::uint64_t mountId = 0;
  bool mountRoot = false;
  bool appendOnly = false;
  bool immutable = false;
};
Attributes attributesOf(int fd) {
  Attributes attributes;
#ifdef STATX_ATTR_MOUNT_ROOT
  struct statx info {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &info) == 0) {
    const auto has = [&](std::uint64_t flag) { return (info.stx_attributes_mask & info.stx_attributes & flag) != 0; };
    attributes.mountKnown =
        (info.stx_mask & STATX_MNT_ID) != 0 && (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
    attributes.mountId = info.stx_mnt_id;
    attributes.mountRoot = has(STATX_ATTR_MOUNT_ROOT);
    attributes.appendOnly = has(STATX_ATTR_APPEND);
    attributes.immutable = has(STATX_ATTR_IMMUTABLE);
  }
#else
  (void)fd;
#endif
  return attributes;
}

// Mounted over the name: by the system's word where it has one; else by a
// device that differs from the directory's (which would misjudge a union
// file system that reports its layers' devices).
bool isMountPoint(const Attributes& file, const Attributes& directory, int dirFd, const struct stat& info) {
  if (file.mountKnown && directory.mountKnown) return file.mountRoot || file.mountId != directory.mountId;
  struct stat directoryInfo {};
  return fstat(dirFd, &directoryInfo) == 0 && directoryInfo.st_dev != info.st_dev;
}

}  // namespace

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

OutputFacts factsOf(const Target& target) {
  OutputFacts facts;
  const Attributes directory = attributesOf(target.dirFd);
  facts.directoryAppendOnly = directory.appendOnly;
  if (target.fd < 0) return facts;
  facts.exists = true;
  facts.regular = S_ISREG(target.info.st_mode);
  facts.hardLinked = target.info.st_nlink > 1;
  const Attributes file = attributesOf(target.fd);
  facts.mountPoint = isMountPoint(file, directory, target.dirFd, target.info);
  // Linux refuses to open these for writing at all, so the name is refused
  // before this is asked; other systems may open them.
  facts.cannotBeEmptied = file.appendOnly || file.immutable;
  return facts;
}

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Alike in all that a name shows of its file but the inode number.
bool alike(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && a.st_mode == b.st_mode && a.st_size == b.st_size && a.st_nlink == b.st_nlink &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && sameTime(a.st_mtim, b.st_mtim) &&
         sameTime(a.st_ctim, b.st_ctim);
}

}  // namespace

// FUSE drivers of FAT and exFAT give each spelling of one name (IN.S28,
// in.s28) a number of its own, and SMB clients mounted without server
// numbers may too: there the inode number cannot tell two names of one file
// apart, and look-alike files are taken to be one. Two distinct files alike
// to the nanosecond in both times are a copy that kept them on a file
// system with coarse times; refusing it costs nothing.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && (a.st_ino == b.st_ino || alike(a, b));
}

bool isStandardOutput(const struct stat& info) {
  struct stat out {};
  return (S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode)) && fstat(STDOUT_FILENO, &out) == 0 && sameFile(info, out);
}

bool leadsTo(int dirFd, const std::string& name, const struct stat& file) {
  struct stat info {};
  return fstatat(dirFd, name.c_str(), &info, 0) == 0 && sameFile(info, file);
}

}  // namespace marvolix
