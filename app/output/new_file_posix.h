#pragma once

#include <cstdio>

#include "app/output/state_posix.h"

// Making the new file that the image goes into, and giving it a name: a
// hidden temporary one beside the output, or the output's name itself.
namespace marvolix {

// A new empty file for reading and writing in the directory, unnamed where
// the file system allows (`state.unnamed`), else under a hidden temporary
// name armed for removal; -1 with errno telling why there is none.
int createNew(OutputState& state);

// An unnamed new file only; -1 where the system makes none.
int createUnnamed(const OutputState& state);

// Drops a new file that will not be used.
void dropNew(OutputState& state, int fd);

// Gives the unnamed file a hidden temporary name beside the output, armed
// for removal, so that it can then be renamed over the output.
bool linkUnnamed(OutputState& state);

// Gives the unnamed file the output's name itself; fails if the name was
// taken meanwhile.
bool linkAtName(const OutputState& state);

}  // namespace marvolix
