#pragma once

#include <sys/stat.h>

// Carrying the earlier file's owner, group, permission bits, ACL and
// extended attributes over to the new file that replaces it.
namespace marvolix {

// Impossible: the new file cannot be made the earlier one's equal (a
// refusal); Failed: some other error.
enum class Carried { Done, Impossible, Failed };

// `fd` gets what the earlier file (`earlierFd`, described by `earlier`) has;
// the permission bits last, since changing the owner clears set-user-ID.
Carried carryOver(int fd, int earlierFd, const struct stat& earlier);

}  // namespace marvolix
