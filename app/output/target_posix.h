#pragma once

#include <sys/stat.h>

#include <string>

#include "app/output/method.h"

// Following the output's name to the file it leads to, and what that file
// and its directory are.
namespace marvolix {

// Where the name leads once symbolic links in its last part are followed:
// the directory, the name in it, and the file there if any, opened for
// writing (opening it is what tells that it may be written).
struct Target {
  int dirFd = -1;
  std::string name;
  int fd = -1;
  struct stat info {};
  Target() = default;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  ~Target();
};

// False when the name leads nowhere it could be written, errno telling why.
bool findTarget(const char* name, Target& target);

// What the target is, for chooseOutputMethod.
OutputFacts factsOf(const Target& target);

// Whether two names may lead to one file: the same device and inode
// number, or regular files on one device alike in mode, owner, size, links
// and both times, where some file systems number each spelling of a name
// apart.
bool sameFile(const struct stat& a, const struct stat& b);

// Whether `info` is the file or pipe that standard output writes.
bool isStandardOutput(const struct stat& info);

// Whether `name` in `dirFd` now leads to `file`, as sameFile tells.
bool leadsTo(int dirFd, const std::string& name, const struct stat& file);

}  // namespace marvolix
