/*
 * Wraps the file, console, locale and signal calls that differ between Windows and POSIX, with one
 * implementation of each function per system. Output that must not survive half-written can be
 * dropped in two ways: discardOutput does it at once, while discardOnInterrupt stores the
 * descriptor and path in globals for a signal handler to use. The locale check is shared text
 * parsing, which the POSIX console check calls.
 */
#include "app/platform.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <csignal>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace marvolix::platform {
namespace {

// The one piece of global state: what an interrupt has to discard.
const char* volatile interruptedPath = nullptr;
// -1 stands for no file, as 0 is a valid descriptor.
volatile int interruptedFd = -1;

}  // namespace

// Takes the part between the first '.' and any '@', drops '-' and '_' and lowers the case, so
// "ja_JP.Shift_JIS" is compared as "shiftjis". A name without a dot names no character set and
// gives false.
bool localeNameIsShiftJis(std::string_view localeName) {
  const std::size_t dot = localeName.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view codeset = localeName.substr(dot + 1);
  codeset = codeset.substr(0, codeset.find('@'));
  std::string folded;
  for (const char c : codeset) {
    // The cast matters because std::tolower is undefined for negative values other than EOF, which
    // a plain char can hold.
    if (c != '-' && c != '_') folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return folded == "sjis" || folded == "shiftjis" || folded == "cp932" || folded == "windows31j" || folded == "mskanji";
}

#ifdef _WIN32

FileKind fileKind(std::FILE* stream) {
  struct _stat64 info;
  if (_fstat64(_fileno(stream), &info) != 0) return FileKind::Other;
  if ((info.st_mode & _S_IFMT) == _S_IFREG) return FileKind::Regular;
  if ((info.st_mode & _S_IFMT) == _S_IFDIR) return FileKind::Directory;
  return FileKind::Other;
}

bool isTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

bool seekingLeavesHoles() { return false; }

// Mode "wb" empties an existing file on opening, so no earlier length remains to report.
std::FILE* openForOverwrite(const char* name, std::uint64_t& earlierLength) {
  earlierLength = 0;
  return std::fopen(name, "wb");
}

bool cutFile(std::FILE* stream, std::uint64_t length) {
  return _chsize_s(_fileno(stream), static_cast<__int64>(length)) == 0;
}

bool designatesSameFile(std::FILE* opened, const char* name) {
  const HANDLE openedHandle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(opened)));
  // Access 0 asks for metadata alone, and the backup flag lets a directory be opened too.
  const HANDLE other = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  const bool known = GetFileInformationByHandle(openedHandle, &a) && GetFileInformationByHandle(other, &b);
  CloseHandle(other);
  return known && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

bool consoleUsesShiftJis() { return GetConsoleOutputCP() == 932; }

void ignoreBrokenPipe() {}

void ensureStandardStreams() {}

namespace {

// Emptying comes before unlinking, so if the name cannot be removed while the file is open, no
// partial image stays in it.
extern "C" void discardOutputAndStop(int signalNumber) {
  if (interruptedFd >= 0) _chsize_s(interruptedFd, 0);
  if (const char* path = interruptedPath) _unlink(path);
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

}  // namespace

void discardOutput(std::FILE* stream, const char* path) {
  _chsize_s(_fileno(stream), 0);
  _unlink(path);
}

// Keeps the `path` pointer itself, not a copy, so the string and the stream must outlive the
// arming. A null stream disarms and restores the default signal actions.
void discardOnInterrupt(std::FILE* stream, const char* path) {
  interruptedFd = stream != nullptr ? _fileno(stream) : -1;
  interruptedPath = stream != nullptr ? path : nullptr;
  for (int signalNumber : {SIGINT, SIGTERM}) {
    std::signal(signalNumber, stream != nullptr ? discardOutputAndStop : SIG_DFL);
  }
}

#else

FileKind fileKind(std::FILE* stream) {
  struct stat info {};
  if (fstat(fileno(stream), &info) != 0) return FileKind::Other;
  if (S_ISREG(info.st_mode)) return FileKind::Regular;
  if (S_ISDIR(info.st_mode)) return FileKind::Directory;
  return FileKind::Other;
}

bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

bool seekingLeavesHoles() { return true; }

// Opens without O_TRUNC, so earlier bytes stay until they are overwritten or cut off.
// `earlierLength` tells how many there were; it is 0 for a new file or a device.
std::FILE* openForOverwrite(const char* name, std::uint64_t& earlierLength) {
  earlierLength = 0;
  const int fd = open(name, O_WRONLY | O_CREAT, 0666);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) earlierLength = static_cast<std::uint64_t>(info.st_size);
  // Unlike fopen, fdopen with "w" does not truncate.
  std::FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) close(fd);
  return stream;
}

bool cutFile(std::FILE* stream, std::uint64_t length) {
  return ftruncate(fileno(stream), static_cast<off_t>(length)) == 0;
}

bool designatesSameFile(std::FILE* opened, const char* name) {
  struct stat a {};
  struct stat b {};
  // stat follows symbolic links, so a link compares as its target. A name that leads nowhere gives
  // false.
  if (fstat(fileno(opened), &a) != 0 || stat(name, &b) != 0) return false;
  // Inode numbers are unique within one device, hence both fields.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool consoleUsesShiftJis() {
  // The POSIX precedence: the first of these that is set and not empty.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    // The first variable set decides even if it names no character set: LC_ALL=C gives false
    // although LANG is ja_JP.SJIS.
    if (value != nullptr && *value != '\0') return localeNameIsShiftJis(value);
  }
  return false;
}

// A write to a closed pipe then fails with EPIPE instead of ending the process.
void ignoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

void ensureStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // open returns the lowest free descriptor, so going up from 0 fills exactly the gap at `fd`;
    // any other result stops the loop.
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd) return;
  }
}

namespace {

extern "C" void discardOutputAndStop(int signalNumber) {
  // Only async-signal-safe calls here.
  if (interruptedFd >= 0) (void)ftruncate(interruptedFd, 0);
  if (const char* path = interruptedPath) unlink(path);
  // With the default action back, raising the signal again ends the process by that signal, which
  // its parent can then see.
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// Passing a null new action reads the current one without changing it.
bool isIgnored(int signalNumber) {
  struct sigaction current {};
  return sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

// Emptying also reaches the data through any other hard link, which unlinking alone would leave
// whole. The stream stays open for the caller to close.
void discardOutput(std::FILE* stream, const char* path) {
  (void)ftruncate(fileno(stream), 0);
  unlink(path);
}

void discardOnInterrupt(std::FILE* stream, const char* path) {
  interruptedFd = stream != nullptr ? fileno(stream) : -1;
  interruptedPath = stream != nullptr ? path : nullptr;
  struct sigaction action {};
  action.sa_handler = stream != nullptr ? discardOutputAndStop : SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal ignored from the start, as under nohup, stays ignored.
    if (!isIgnored(signalNumber)) sigaction(signalNumber, &action, nullptr);
  }
}

#endif

}  // namespace marvolix::platform
