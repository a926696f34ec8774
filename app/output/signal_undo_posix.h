#pragma once

#include <sys/types.h>

#include "app/output/state_posix.h"

// The signal handler's copy of what a signal must undo, kept apart from the
// state it mirrors because a handler may read only plain memory.
namespace marvolix {

// Until disarmed, a terminating signal empties the file written in place
// (`state.lockFd`, for InPlace), and removes the hidden temporary name while
// it still shows the image's file, when there is one.
void armFor(const OutputState& state);

// Removes `name` in `dirFd` if it is still the file of that identity, never
// a link or another file put there meanwhile. Async-signal-safe.
void removeIfStill(int dirFd, const char* name, dev_t device, ino_t inode);

// Removes the hidden temporary name of `state`, as removeIfStill, and
// disarms, with signals held.
void removeTemp(const OutputState& state);

}  // namespace marvolix
