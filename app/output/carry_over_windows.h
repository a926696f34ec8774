#pragma once

#include <windows.h>

#include <string>

// Carrying the earlier file's access list, attributes and creation time
// over to the new file that replaces it.
namespace marvolix {

// The earlier file's access list (at `from`) on the new file.
bool copyAccessList(const std::wstring& from, HANDLE to);

// The earlier file's attributes and creation time on the new file, or, with
// no earlier file, plain ones; set just before the rename, since a hidden or
// read-only file would refuse the writes.
bool carryLook(HANDLE to, bool earlier, DWORD attributes, LARGE_INTEGER created);

}  // namespace marvolix
