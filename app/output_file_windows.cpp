#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/output_file.h"
#include "app/signal_cleanup.h"
#include "app/wide_text_windows.h"

namespace marvolix {
namespace {

// How the image reaches the output's name.
enum class Method {
  Direct,   // not a disk file: written straight into it
  Named,    // a hidden temporary file beside the output, renamed over it when complete
  InPlace,  // the earlier file itself, locked and emptied first
};

struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool known = false;
};

}  // namespace

struct OutputState {
  Method method = Method::Direct;
  HANDLE handle = INVALID_HANDLE_VALUE;  // the image's file; the stream has a second handle
  std::wstring finalName;                // where the name leads, links followed
  bool earlier = false;
  DWORD earlierAttributes = 0;
  FileIdentity input;
};

void OutputStateDeleter::operator()(OutputState* state) const {
  if (state->handle != INVALID_HANDLE_VALUE) CloseHandle(state->handle);
  delete state;
}

namespace {

// The console handler's copy of what to clean up.
std::atomic<HANDLE> cleanupHandle{INVALID_HANDLE_VALUE};
std::atomic<bool> cleanupEmpties{false};

// Empties the file without moving the handle's file pointer.
bool emptyFile(HANDLE handle) {
  FILE_END_OF_FILE_INFO info{};
  return SetFileInformationByHandle(handle, FileEndOfFileInfo, &info, sizeof info) != 0;
}

// Deletes the file by its handle, so no other file put under its name
// meanwhile can be hit; it goes when the handle closes.
bool markForDeletion(HANDLE handle) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info) != 0;
}

void cleanUpOnEvent() {
  const HANDLE handle = cleanupHandle;
  if (cleanupEmpties) {
    emptyFile(handle);
  } else {
    markForDeletion(handle);
  }
}

void armFor(const OutputState& state) {
  const CleanupHeld held;
  cleanupHandle = state.handle;
  cleanupEmpties = state.method == Method::InPlace;
  armCleanup(cleanUpOnEvent);
}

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

// A stream over a second handle to the file, so that the state's own
// handle stays open until the state goes: to empty or delete the file after
// the stream is closed.
std::FILE* streamFor(HANDLE handle) {
  HANDLE second = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &second, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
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
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE openExisting(const std::wstring& name) {
  return CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The file's own path, symbolic links followed, so that a link stays a link
// and the file it leads to is replaced.
std::wstring finalPathOf(HANDLE handle, const std::wstring& name) {
  const DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
  if (length == 0) return name;
  std::wstring path(length, L'\0');
  const DWORD got = GetFinalPathNameByHandleW(handle, path.data(), length, FILE_NAME_NORMALIZED);
  if (got == 0 || got >= length) return name;
  path.resize(got);
  return path;
}

// ".NAME.XXXXXX" beside `name`, different on every call.
std::wstring tempNameFor(const std::wstring& name) {
  static unsigned counter = 0;
  const std::size_t cut = name.find_last_of(L"\\/:");
  const std::size_t start = cut == std::wstring::npos ? 0 : cut + 1;
  std::uint64_t mix =
      GetTickCount64() ^ (std::uint64_t{GetCurrentProcessId()} << 20) ^ (++counter * 0x9E3779B97F4A7C15ULL);
  std::wstring suffix;
  for (int i = 0; i < 6; ++i, mix /= 36) suffix.push_back(L"0123456789abcdefghijklmnopqrstuvwxyz"[mix % 36]);
  return name.substr(0, start) + L"." + name.substr(start, 200) + L"." + suffix;
}

// A new hidden temporary file beside the output, which the tool alone may
// write and which goes with its handle unless renamed.
HANDLE createTemp(const std::wstring& finalName) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const HANDLE handle = CreateFileW(tempNameFor(finalName).c_str(), GENERIC_WRITE | DELETE | WRITE_DAC,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return handle;
  }
  return INVALID_HANDLE_VALUE;
}

// The earlier file's access list on the new file.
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
  const SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                      : UNPROTECTED_DACL_SECURITY_INFORMATION);
  const bool copied = SetSecurityInfo(to, SE_FILE_OBJECT, which, nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
  LocalFree(descriptor);
  return copied;
}

OutputOpened openInPlace(HANDLE existing, OutputState& state, Output& output) {
  state.method = Method::InPlace;
  state.handle = existing;
  output.stream = streamFor(existing);
  if (output.stream == nullptr) return OutputOpened::Failed;
  OVERLAPPED whole{};
  const CleanupHeld held;
  if (!LockFileEx(existing, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) || !emptyFile(existing)) {
    std::fclose(output.stream);
    output.stream = nullptr;
    return OutputOpened::Failed;
  }
  armFor(state);
  output.mainThreadOnly = true;
  output.writeLock = cleanupWriteLock();
  return OutputOpened::Ready;
}

OutputOpened openNamed(HANDLE existing, OutputState& state, Output& output) {
  const HANDLE temp = createTemp(state.finalName);
  if (temp == INVALID_HANDLE_VALUE) {
    // A directory that takes no new file, and a file that may be written.
    if (existing != INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
      return openInPlace(existing, state, output);
    }
    if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
    return OutputOpened::Failed;
  }
  const bool carried = existing == INVALID_HANDLE_VALUE || copyAccessList(state.finalName, temp);
  std::FILE* stream = carried ? streamFor(temp) : nullptr;
  if (stream == nullptr) {
    markForDeletion(temp);
    CloseHandle(temp);
    if (!carried) return openInPlace(existing, state, output);
    if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
    return OutputOpened::Failed;
  }
  if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
  state.method = Method::Named;
  state.handle = temp;
  output.stream = stream;
  armFor(state);
  return OutputOpened::Ready;
}

// Whether the output's name now leads to the input, moved there during the
// run: the rename would then make the input vanish.
bool nameLeadsToInput(const OutputState& state) {
  const HANDLE now =
      CreateFileW(state.finalName.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (now == INVALID_HANDLE_VALUE) return false;
  const bool leads = sameFile(identify(now), state.input);
  CloseHandle(now);
  return leads;
}

// The earlier file's attributes (hidden, say) or a plain file's, then the
// rename through the file's own handle.
bool putInPlace(const OutputState& state) {
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = state.earlier ? state.earlierAttributes : FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(state.handle, FileBasicInfo, &basic, sizeof basic)) return false;
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + state.finalName.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->FileNameLength = static_cast<DWORD>(state.finalName.size() * sizeof(wchar_t));
  state.finalName.copy(rename->FileName, state.finalName.size());
  return SetFileInformationByHandle(state.handle, FileRenameInfo, rename, static_cast<DWORD>(bytes)) != 0;
}

OutputCommitted commitNamed(const OutputState& state, std::FILE* stream) {
  const CleanupHeld held;
  // The input can still be moved here between this look and the rename, a
  // window of two system calls; the rename would then replace it.
  OutputCommitted committed = OutputCommitted::Failed;
  if (nameLeadsToInput(state)) {
    committed = OutputCommitted::SameFile;
  } else if (std::fflush(stream) == 0 && putInPlace(state)) {
    committed = OutputCommitted::Done;
  }
  if (committed != OutputCommitted::Done) markForDeletion(state.handle);
  disarmCleanup();
  if (std::fclose(stream) != 0 && committed == OutputCommitted::Done) committed = OutputCommitted::Failed;
  return committed;
}

// A failed close empties the file before the lock is let go, as a failure
// during the run would.
OutputCommitted commitInPlace(const OutputState& state, std::FILE* stream) {
  const CleanupHeld held;
  const bool closed = std::fclose(stream) == 0;
  if (!closed) emptyFile(state.handle);
  disarmCleanup();
  return closed ? OutputCommitted::Done : OutputCommitted::Failed;
}

}  // namespace

OutputOpened openOutput(const char* name, std::FILE* input, Output& output) {
  output = Output{};
  std::unique_ptr<OutputState, OutputStateDeleter> state(new OutputState);
  const std::wstring wideName = wide(name);
  if (wideName.empty()) return OutputOpened::Failed;
  state->input = identify(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(input))));
  state->finalName = wideName;
  const HANDLE existing = openExisting(wideName);
  if (existing == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) return OutputOpened::Failed;
  OutputOpened opened = OutputOpened::Failed;
  if (existing == INVALID_HANDLE_VALUE) {
    opened = openNamed(existing, *state, output);
  } else {
    const FileIdentity identity = identify(existing);
    BY_HANDLE_FILE_INFORMATION info{};
    if (sameFile(identity, state->input) || sameFile(identity, identify(GetStdHandle(STD_OUTPUT_HANDLE)))) {
      CloseHandle(existing);
      return OutputOpened::SameFile;
    }
    if (!identity.known || !GetFileInformationByHandle(existing, &info)) {
      state->handle = existing;
      output.stream = streamFor(existing);
      opened = output.stream != nullptr ? OutputOpened::Ready : OutputOpened::Failed;
    } else {
      state->finalName = finalPathOf(existing, wideName);
      state->earlier = true;
      state->earlierAttributes = info.dwFileAttributes & ~FILE_ATTRIBUTE_TEMPORARY;
      opened = info.nNumberOfLinks > 1 ? openInPlace(existing, *state, output) : openNamed(existing, *state, output);
    }
  }
  if (opened == OutputOpened::Ready) output.state = std::move(state);
  return opened;
}

OutputCommitted commitOutput(Output& output) {
  const OutputState& state = *output.state;
  OutputCommitted committed = OutputCommitted::Done;
  switch (state.method) {
    case Method::Direct:
      committed = std::fclose(output.stream) == 0 ? OutputCommitted::Done : OutputCommitted::Failed;
      break;
    case Method::Named: committed = commitNamed(state, output.stream); break;
    case Method::InPlace: committed = commitInPlace(state, output.stream); break;
  }
  output.stream = nullptr;
  output.state.reset();
  return committed;
}

void discardOutput(Output& output) {
  if (!output.state) return;
  const OutputState& state = *output.state;
  {
    const CleanupHeld held;
    if (state.method == Method::InPlace) emptyFile(state.handle);
    if (state.method == Method::Named) markForDeletion(state.handle);
    disarmCleanup();
    if (output.stream != nullptr) std::fclose(output.stream);  // closing deletes a marked file
  }
  output.stream = nullptr;
  output.state.reset();
}

}  // namespace marvolix
