#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "app/output/method.h"

// What the POSIX output units share about one run's output.
namespace marvolix {

struct OutputState {
  OutputMethod method = OutputMethod::Direct;
  bool unnamed = false;             // the new file has no name yet (linked in at the end)
  int fd = -1;                      // the image's descriptor, owned by the output's stream
  int lockFd = -1;                  // in place: the earlier file, locked until closed
  int earlierFd = -1;               // replacing: the earlier file, for the image should the rename be refused
  int dirFd = -1;                   // the directory that holds the name
  std::string name;                 // in the directory, links followed
  const char* shownName = nullptr;  // as the user gave it
  char tempName[256] = {};
  dev_t device = 0;  // the identity of the image's file
  ino_t inode = 0;
  struct stat input {};  // as the run found it
  bool blockDevice = false;
  // The earlier file's permission bits, set again once the image is written
  // when they hold set-user-ID or set-group-ID: a write by a process without
  // CAP_FSETID clears those.
  std::optional<mode_t> earlierMode;
};

}  // namespace marvolix
