/*
 * Opens, identifies and empties files through Win32 handles. Files are compared by volume serial
 * number and file index, not by path, so two hard links to one file count as the same. Every open
 * here shares reading, writing and deletion, so its sharing mode refuses no other opener.
 */
#include "app/output/target_windows.h"

namespace marvolix {

namespace {
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
}  // namespace

FileIdentity identify(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  FileIdentity identity;
  if (handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK &&
      GetFileInformationByHandle(handle, &info) != 0) {
    identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, true};
  }
  return identity;
}

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
  // An unknown identity, such as that of a pipe or console, equals nothing, not even itself.
  return a.known && b.known && a.volume == b.volume && a.indexHigh == b.indexHigh && a.indexLow == b.indexLow;
}

HANDLE openExisting(const std::wstring& name) {
  return CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool leadsTo(const std::wstring& name, const FileIdentity& file) {
  // Access 0 asks for attributes only, which is enough to identify the file.
  const HANDLE now = CreateFileW(name.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (now == INVALID_HANDLE_VALUE) return false;
  const bool leads = sameFile(identify(now), file);
  CloseHandle(now);
  return leads;
}

// Opening for deletion is refused while another handle lacks delete
// sharing; ours share everything.
bool heldAgainstReplacing(const std::wstring& name) {
  const HANDLE probe =
      CreateFileW(name.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(probe);
  return false;
}

std::wstring finalPathOf(HANDLE handle, const std::wstring& name) {
  // The length asked for counts the ending null, the one returned on success does not: for a path
  // of 20 characters, 21 and then 20. A second result of at least `length` means the path grew
  // between the calls.
  const DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
  if (length == 0) return name;
  std::wstring path(length, L'\0');
  const DWORD got = GetFinalPathNameByHandleW(handle, path.data(), length, FILE_NAME_NORMALIZED);
  if (got == 0 || got >= length) return name;
  path.resize(got);
  return path;
}

bool emptyFile(HANDLE handle) {
  FILE_END_OF_FILE_INFO info{};
  return SetFileInformationByHandle(handle, FileEndOfFileInfo, &info, sizeof info) != 0;
}

}  // namespace marvolix
