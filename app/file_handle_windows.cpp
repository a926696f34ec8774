/*
 * Supports writing a file by way of a hidden temporary one that replaces the final name in a
 * single rename. createTemp makes that file already marked for deletion, and putInPlace lifts the
 * mark just before renaming and sets it again if the rename fails. In between, the other functions
 * fill the file, copy the access list or compare files, all through open handles where they can.
 * Failures come back as false, a null stream or an invalid handle; nothing here prints.
 */
#include "app/file_handle_windows.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <vector>

#include "app/output_method.h"

namespace marvolix {

// Pipes, consoles, invalid handles and failed queries leave `known` false, and sameFile then
// matches them with nothing, not even themselves.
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
  return a.known && b.known && a.volume == b.volume && a.indexHigh == b.indexHigh && a.indexLow == b.indexLow;
}

std::FILE* streamFor(HANDLE handle) {
  HANDLE second = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &second, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  // On success the descriptor owns `second`, and later the stream owns the descriptor. Each
  // failure path therefore closes just the outermost owner; `handle` stays the caller's
  // throughout.
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(second), _O_BINARY);
  if (fd < 0) {
    CloseHandle(second);
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, "wb");
  if (stream == nullptr) {
    _close(fd);
    return nullptr;
  }
  // Without a buffer each write reaches the file at once, and a failure shows at that write rather
  // than at the close.
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

bool emptyFile(HANDLE handle) {
  // The zeroed structure is the request itself: an end of file at offset 0.
  FILE_END_OF_FILE_INFO info{};
  return SetFileInformationByHandle(handle, FileEndOfFileInfo, &info, sizeof info) != 0;
}

bool markForDeletion(HANDLE handle, bool deleted) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info) != 0;
}

// Opening for deletion is refused while another handle lacks delete
// sharing; ours share everything.
bool heldAgainstReplacing(const std::wstring& name) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE probe =
      CreateFileW(name.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Only a sharing violation counts as held. A missing file or a denied access also fails to open,
  // but gives false.
  if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(probe);
  return false;
}

std::wstring finalPathOf(HANDLE handle, const std::wstring& name) {
  // With no buffer the call returns the size needed including the terminator, with one the length
  // without it: a 20-character path gives 21, then 20. A second result of 21 or more means the
  // path grew in between, and `name` is used instead.
  const DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
  if (length == 0) return name;
  std::wstring path(length, L'\0');
  const DWORD got = GetFinalPathNameByHandleW(handle, path.data(), length, FILE_NAME_NORMALIZED);
  if (got == 0 || got >= length) return name;
  path.resize(got);
  return path;
}

namespace {

// Keeps the directory part, so that the later rename stays on one volume. For "C:\out\a.bin" the
// last separator is at 6 and the name starts at 7; the ':' covers "C:a.bin".
std::wstring tempNameFor(const std::wstring& name) {
  const std::size_t cut = name.find_last_of(L"\\/:");
  const std::size_t start = cut == std::wstring::npos ? 0 : cut + 1;
  const std::uint64_t seed = temporarySeed(GetTickCount64(), GetCurrentProcessId());
  return name.substr(0, start) + temporaryName<wchar_t>(std::wstring_view(name).substr(start), seed);
}

}  // namespace

HANDLE createTemp(const std::wstring& finalName, std::wstring& tempName) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempName = tempNameFor(finalName);
    // DELETE is needed for the deletion mark and the rename, WRITE_DAC for copyAccessList.
    // CREATE_NEW never opens a file that is already there.
    const HANDLE handle = CreateFileW(tempName.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      // A file that cannot be marked would outlive a killed run, so it is removed by name and the
      // attempt given up.
      if (markForDeletion(handle)) return handle;
      CloseHandle(handle);
      DeleteFileW(tempName.c_str());
      return INVALID_HANDLE_VALUE;
    }
    // Only a name already taken is worth another try; a missing directory or a denied access would
    // fail each time.
    if (GetLastError() != ERROR_FILE_EXISTS) return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

bool copyAccessList(const std::wstring& from, HANDLE to) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(from.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  // Carries over whether the earlier file blocks inherited entries; the list alone does not say
  // so.
  const SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                      : UNPROTECTED_DACL_SECURITY_INFORMATION);
  const bool copied = SetSecurityInfo(to, SE_FILE_OBJECT, which, nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
  // `acl` points into `descriptor`, so this must come after its last use and frees both.
  LocalFree(descriptor);
  return copied;
}

namespace {

bool renameByHandle(HANDLE temp, const std::wstring& finalName) {
  // The structure already has room for one character, so the zeroed buffer also leaves a
  // terminator. FileNameLength counts bytes without it: 10 for "a.bin".
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + finalName.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->FileNameLength = static_cast<DWORD>(finalName.size() * sizeof(wchar_t));
  finalName.copy(rename->FileName, finalName.size());
  return SetFileInformationByHandle(temp, FileRenameInfo, rename, static_cast<DWORD>(bytes)) != 0;
}

}  // namespace

// The earlier file's attributes and creation time go on the new file before
// the rename. Not ReplaceFileW: it opens the new file without sharing, which
// the handle held for cleanup refuses (under Wine on every run), and closing
// that handle first would let a killed run leave the hidden file behind.
bool putInPlace(HANDLE temp, const std::wstring& finalName, bool earlier, DWORD attributes, LARGE_INTEGER created) {
  // Times left at zero are not changed. Setting the attributes also takes off the hidden and
  // temporary flags that createTemp gave.
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = earlier ? attributes : FILE_ATTRIBUTE_NORMAL;
  if (earlier) basic.CreationTime = created;
  if (!SetFileInformationByHandle(temp, FileBasicInfo, &basic, sizeof basic)) return false;
  // The mark has to go first: a file pending deletion cannot be renamed. If the rename fails, the
  // mark is set again so that closing the handle still removes the file.
  if (!markForDeletion(temp, false)) return false;
  if (renameByHandle(temp, finalName)) return true;
  markForDeletion(temp);
  return false;
}

// The volume's longest name: a name longer than that could be made only as
// the hidden file's shorter one, and the final rename would then fail.
bool nameFitsVolume(HANDLE onVolume, const std::wstring& name) {
  const std::size_t cut = name.find_last_of(L"\\/:");
  const std::size_t length = name.size() - (cut == std::wstring::npos ? 0 : cut + 1);
  DWORD longest = 255;
  DWORD serial = 0;
  DWORD flags = 0;
  // If the volume cannot be asked, 255 is assumed, the usual limit.
  if (!GetVolumeInformationByHandleW(onVolume, nullptr, 0, &serial, &longest, &flags, nullptr, 0)) longest = 255;
  return length <= longest;
}

// Moves the file pointers of both handles. A false result may leave part of the data in `to`.
bool copyContents(HANDLE from, HANDLE to) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(from, start, nullptr, FILE_BEGIN)) return false;
  std::vector<char> block(65536);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from, block.data(), static_cast<DWORD>(block.size()), &got, nullptr)) return false;
    // A successful read of zero bytes is the end of the file.
    if (got == 0) return true;
    DWORD put = 0;
    if (!WriteFile(to, block.data(), got, &put, nullptr) || put != got) return false;
  }
}

}  // namespace marvolix
