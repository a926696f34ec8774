#include "app/output/carry_over_posix.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace marvolix {
namespace {

// Refusals mean the new file cannot be made the earlier one's equal; any
// other error is a failure of its own.
Carried carriedUnless(int error) {
  return error == EPERM || error == EACCES || error == ENOTSUP ? Carried::Impossible : Carried::Failed;
}

// A file system without owners or modes at all (FUSE drivers of FAT answer
// ENOSYS) holds none for the earlier file either: there is nothing to carry.
bool heldNowhere(int error) { return error == ENOSYS || error == EOPNOTSUPP; }

constexpr const char* kAccessAcl = "system.posix_acl_access";

// Whether the attribute `name` is one the new file takes over. Security
// labels are left to the system, as on any new file.
enum class AttributeKind { Copied, Skipped, Foreign };
AttributeKind kindOf(std::string_view name) {
  if (name.starts_with("security.")) return AttributeKind::Skipped;
  if (name == kAccessAcl || name.starts_with("user.")) return AttributeKind::Copied;
  if (name.starts_with("trusted.") && geteuid() == 0) return AttributeKind::Copied;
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
  if (size < 0) return heldNowhere(errno) ? Carried::Done : Carried::Failed;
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

}  // namespace

Carried carryOver(int fd, int earlierFd, const struct stat& earlier) {
  struct stat mine {};
  if (fstat(fd, &mine) != 0) return Carried::Failed;
  if ((mine.st_uid != earlier.st_uid || mine.st_gid != earlier.st_gid) &&
      fchown(fd, earlier.st_uid, earlier.st_gid) != 0 && !heldNowhere(errno)) {
    return carriedUnless(errno);
  }
  const Carried attributes = copyAttributes(earlierFd, fd);
  if (attributes != Carried::Done) return attributes;
  // Asked again: a change of owner clears set-user-ID and set-group-ID.
  if (fstat(fd, &mine) != 0) return Carried::Failed;
  if ((mine.st_mode & 07777) != (earlier.st_mode & 07777) && fchmod(fd, earlier.st_mode & 07777) != 0 &&
      !heldNowhere(errno)) {
    return carriedUnless(errno);
  }
  return Carried::Done;
}

}  // namespace marvolix
