#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

// Making the new hidden file that the image goes into on Windows, and the
// stream that writes it.
namespace marvolix {

// A new hidden temporary file beside `finalName`, which the tool alone may
// write, marked for deletion from the start so that no end of the process
// leaves it.
HANDLE createTemp(const std::wstring& finalName);

// Deletes the file (or keeps it again) by its handle, so that no other file
// put under its name meanwhile can be hit; it goes when the last handle
// closes.
bool markForDeletion(HANDLE handle, bool deleted = true);

// Whether the last part of `name` is no longer than the names of the volume
// that `onVolume` is on may be.
bool nameFitsVolume(HANDLE onVolume, const std::wstring& name);

// A stream over a second handle to the file, so that `handle` stays open
// after the stream is closed, to empty or delete the file.
std::FILE* streamFor(HANDLE handle);

}  // namespace marvolix
