#pragma once

#include <windows.h>

#include <string>

// Where the output's name leads on Windows: the file there, its identity,
// and whether another program holds it against replacing.
namespace marvolix {

struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool known = false;  // a disk file
};

FileIdentity identify(HANDLE handle);
bool sameFile(const FileIdentity& a, const FileIdentity& b);

// The file at `name`, opened for writing with every kind of sharing.
HANDLE openExisting(const std::wstring& name);

// Whether `name` now leads to the file `file`.
bool leadsTo(const std::wstring& name, const FileIdentity& file);

// The earlier file (already opened by us) is held by another program that
// lets it be written but not replaced: a rename over it would be refused.
bool heldAgainstReplacing(const std::wstring& name);

// The file's own path, symbolic links followed.
std::wstring finalPathOf(HANDLE handle, const std::wstring& name);

// Empties the file without moving the handle's file pointer.
bool emptyFile(HANDLE handle);

}  // namespace marvolix
