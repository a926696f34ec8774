#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

// What the Windows output does with file handles: a file's identity, its
// stream, emptying, deleting and making the hidden new file, carrying its
// security over and putting it in place.
namespace marvolix {

struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool known = false;  // a disk file
};

FileIdentity identify(HANDLE handle);
bool sameFile(const FileIdentity& a, const FileIdentity& b);

// A stream over a second handle to the file, so that `handle` stays open
// after the stream is closed, to empty or delete the file.
std::FILE* streamFor(HANDLE handle);

// Empties the file without moving the handle's file pointer.
bool emptyFile(HANDLE handle);

// Deletes the file (or keeps it again) by its handle, so that no other file
// put under its name meanwhile can be hit; it goes when the last handle
// closes.
bool markForDeletion(HANDLE handle, bool deleted = true);

// The earlier file (already opened by us) is held by another program that
// lets it be written but not replaced: a rename over it would be refused.
bool heldAgainstReplacing(const std::wstring& name);

// The file's own path, symbolic links followed.
std::wstring finalPathOf(HANDLE handle, const std::wstring& name);

// A new hidden temporary file beside `finalName`, which the tool alone may
// write, marked for deletion from the start so that no end of the process
// leaves it; its name in `tempName`.
HANDLE createTemp(const std::wstring& finalName, std::wstring& tempName);

// The earlier file's access list on the new file.
bool copyAccessList(const std::wstring& from, HANDLE to);

// Puts the new file `temp` over `finalName` by a rename through its handle,
// with the earlier file's `attributes` and creation time.
bool putInPlace(HANDLE temp, const std::wstring& finalName, bool earlier, DWORD attributes, LARGE_INTEGER created);

// Whether the last part of `name` is no longer than the names of the volume
// that `onVolume` is on may be.
bool nameFitsVolume(HANDLE onVolume, const std::wstring& name);

// Copies everything `from` holds, from its start, to `to` at its position.
bool copyContents(HANDLE from, HANDLE to);

}  // namespace marvolix
