/*
 * Gives the tool its Windows input, console and output handling, built so that a half-written
 * image does not pass for a finished one. openOutput decides how the image reaches its name and
 * records that in the shared pending state; commitOutput or discardOutput then closes the stream
 * and resets that state, so one output can be in progress at a time. Between opening and either
 * ending, a console interrupt finds the file through two atomics that armCleanup sets and
 * disarmCleanup clears.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/platform.h"

namespace marvolix::platform {
namespace {

// How the image reaches the output's name.
enum class Method {
  Direct,   // not a disk file: written straight into it
  Named,    // a hidden temporary name beside the output, moved over it when complete
  InPlace,  // the earlier file itself, emptied first: it has other links
};

struct Pending {
  Method method = Method::Direct;
  HANDLE handle = INVALID_HANDLE_VALUE;  // owned by the output's stream
  std::wstring name;
  std::wstring tempName;
};

Pending pending;

// What a console interrupt deletes: the file behind this handle, which goes
// when the ending process closes it. Set only while something is to delete.
std::atomic<HANDLE> cleanupHandle{INVALID_HANDLE_VALUE};
// True for a file written in place: its other links would keep a partial image after one name is
// gone, so the content is cut off first.
std::atomic<bool> cleanupEmpties{false};

// Names are UTF-8 inside the tool; the wide functions take them exactly.
std::wstring wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  // The first call only measures. The length is passed explicitly, so no terminator is counted,
  // and a size of 0 would make the call fail, hence the early return for empty text.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
  return out;
}

// SetEndOfFile cuts at the current position, so the pointer goes to the start first. It stays
// there, and the next write begins at offset 0.
bool emptyFile(HANDLE handle) {
  LARGE_INTEGER start{};
  return SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
}

// Deletes the file by its handle, so no other file put under its name
// meanwhile can be hit; it goes when the last handle to it closes.
bool markForDeletion(HANDLE handle) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info) != 0;
}

// Windows runs this on a thread of its own while the main thread may still be writing, which is
// why the state it reads is atomic.
BOOL WINAPI onConsoleEvent(DWORD) {
  const HANDLE handle = cleanupHandle;
  if (handle != INVALID_HANDLE_VALUE) {
    if (cleanupEmpties) emptyFile(handle);
    markForDeletion(handle);
  }
  return FALSE;  // the default handler ends the process, closing the file
}

void armCleanup(HANDLE handle, bool empties) {
  // The static makes registration happen once; every further SetConsoleCtrlHandler call would add
  // the handler to the list again.
  static const bool installed = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
  (void)installed;
  // Stored before the handle, because the handler looks at the handle first and must then find the
  // flag that belongs to it.
  cleanupEmpties = empties;
  cleanupHandle = handle;
}

void disarmCleanup() { cleanupHandle = INVALID_HANDLE_VALUE; }

bool identify(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK &&
         GetFileInformationByHandle(handle, &info) != 0;
}

// Compares volume serial and file index rather than names, so two spellings or two hard links of
// one file match. Pipes and consoles fail identify and match nothing.
bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{};
  BY_HANDLE_FILE_INFORMATION y{};
  return identify(a, x) && identify(b, y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
         x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

// Takes ownership of the handle. Each failure closes the outermost layer reached, since the
// descriptor owns the handle once _open_osfhandle succeeds; the caller must not close it again.
std::FILE* streamFor(HANDLE handle) {
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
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

HANDLE openExisting(const std::wstring& name) {
  return CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// ".NAME.XXXXXX" in the output's directory, different on every call.
std::wstring tempNameFor(const std::wstring& name) {
  static unsigned counter = 0;
  const std::size_t cut = name.find_last_of(L"\\/:");
  // For "C:\out\a.bin" the last separator is at 6, so start is 7 and the result begins
  // "C:\out\.a.bin.". Staying in that directory keeps the final move a rename within one volume.
  const std::size_t start = cut == std::wstring::npos ? 0 : cut + 1;
  std::uint64_t mix =
      GetTickCount64() ^ (std::uint64_t{GetCurrentProcessId()} << 20) ^ (++counter * 0x9E3779B97F4A7C15ULL);
  std::wstring suffix;
  // Base 36 digits, lowest first: a mix of 37 gives "110000".
  for (int i = 0; i < 6; ++i, mix /= 36) suffix.push_back(L"0123456789abcdefghijklmnopqrstuvwxyz"[mix % 36]);
  return name.substr(0, start) + L"." + name.substr(start, 200) + L"." + suffix;
}

HANDLE createTemp() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    pending.tempName = tempNameFor(pending.name);
    const HANDLE handle =
        CreateFileW(pending.tempName.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a name collision is worth another attempt; any other error would recur, so it goes
    // straight back to the caller.
    if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return handle;
  }
  return INVALID_HANDLE_VALUE;
}

OutputOpened ready(HANDLE handle, Output& output, bool mayLeaveHoles) {
  pending.handle = handle;
  output.stream = streamFor(handle);
  output.mayLeaveHoles = mayLeaveHoles;
  return output.stream != nullptr ? OutputOpened::Ready : OutputOpened::Failed;
}

}  // namespace

void prepareProcess() {}

bool isTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

bool consoleUsesShiftJis() { return GetConsoleOutputCP() == 932; }

bool writeToConsole(std::string_view text) {
  const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) return false;
  // Text already buffered in stdout must come out before this direct write, or the order on screen
  // would change.
  std::fflush(stdout);
  const std::wstring characters = wide(text);
  DWORD written = 0;
  WriteConsoleW(console, characters.data(), static_cast<DWORD>(characters.size()), &written, nullptr);
  return true;
}

std::string nameForOutput(std::string_view name) {
  if (GetConsoleOutputCP() != 932 || name.empty()) return std::string(name);
  const std::wstring characters = wide(name);
  const int size = static_cast<int>(characters.size());
  BOOL lost = FALSE;
  // Without WC_NO_BEST_FIT_CHARS, a character missing from the code page could turn into a
  // lookalike without setting lost. A name that would lose anything is returned in UTF-8
  // unchanged.
  const int length =
      WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, characters.data(), size, nullptr, 0, nullptr, &lost);
  if (length <= 0 || lost) return std::string(name);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, characters.data(), size, out.data(), length, nullptr, &lost);
  return out;
}

std::FILE* openInput(const char* name) {
  std::FILE* stream = _wfopen(wide(name).c_str(), L"rb");
  if (stream == nullptr) return nullptr;
  struct _stat64 info;
  if (_fstat64(_fileno(stream), &info) != 0 || (info.st_mode & _S_IFMT) == _S_IFDIR) {
    std::fclose(stream);
    return nullptr;
  }
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

OutputOpened openOutput(const char* name, std::FILE* input, Output& output) {
  pending = Pending{};
  pending.name = wide(name);
  if (pending.name.empty()) return OutputOpened::Failed;
  const HANDLE existing = openExisting(pending.name);
  // Only a missing file counts as a new output. A file that exists but refuses writing stops here
  // instead of being treated as absent.
  if (existing == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) return OutputOpened::Failed;
  if (existing != INVALID_HANDLE_VALUE) {
    const HANDLE in = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(input)));
    // Must come before anything is emptied or replaced, or the input could be destroyed before it
    // is read.
    if (sameFile(existing, in) || sameFile(existing, GetStdHandle(STD_OUTPUT_HANDLE))) {
      CloseHandle(existing);
      return OutputOpened::SameFile;
    }
    // A device such as NUL keeps Method::Direct, so neither ending renames or deletes it.
    if (GetFileType(existing) != FILE_TYPE_DISK) return ready(existing, output, false);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // Moving a new file over one of several links would separate that name from the others, so a
  // link count of 2 or more means writing in place.
  const bool linked =
      existing != INVALID_HANDLE_VALUE && GetFileInformationByHandle(existing, &info) && info.nNumberOfLinks > 1;
  if (!linked) {
    const HANDLE temp = createTemp();
    if (temp != INVALID_HANDLE_VALUE) {
      if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
      pending.method = Method::Named;
      armCleanup(temp, false);
      return ready(temp, output, false);
    }
    if (existing == INVALID_HANDLE_VALUE) return OutputOpened::Failed;
  }
  // Other links to the file, or a directory that takes no new file.
  if (!emptyFile(existing)) {
    CloseHandle(existing);
    return OutputOpened::Failed;
  }
  pending.method = Method::InPlace;
  armCleanup(existing, true);
  return ready(existing, output, false);
}

bool commitOutput(Output& output) {
  // Comes before the close, as Windows may reuse a closed handle's value for another object.
  disarmCleanup();
  bool done = std::fclose(output.stream) == 0;
  output.stream = nullptr;
  if (pending.method == Method::Named) {
    // A failed close skips the move, so the earlier file under the final name stays as it was.
    done = done && MoveFileExW(pending.tempName.c_str(), pending.name.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    if (!done) DeleteFileW(pending.tempName.c_str());
  }
  if (!done && pending.method == Method::InPlace) DeleteFileW(pending.name.c_str());
  pending = Pending{};
  return done;
}

void discardOutput(Output& output) {
  disarmCleanup();
  if (pending.method == Method::InPlace) emptyFile(pending.handle);
  // Marking needs the open handle, so it precedes the close; the deletions by name below are the
  // fallback when marking fails.
  const bool marked = pending.method != Method::Direct && markForDeletion(pending.handle);
  if (output.stream != nullptr) std::fclose(output.stream);  // closing deletes a marked file
  output.stream = nullptr;
  if (!marked && pending.method == Method::Named) DeleteFileW(pending.tempName.c_str());
  if (!marked && pending.method == Method::InPlace) DeleteFileW(pending.name.c_str());
  pending = Pending{};
}

}  // namespace marvolix::platform
