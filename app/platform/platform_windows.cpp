/*
 * Implements the same functions with the Windows API and the C runtime. Names and text arrive as
 * UTF-8 and are widened to UTF-16 before a system call takes them. Code page 932 on the console is
 * what selects Shift-JIS, both for the console test and for names in redirected output.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/platform/platform.h"
#include "app/platform/text_windows.h"

namespace marvolix::platform {
void prepareProcess() {}

// _isatty holds for any character device, NUL too; only a console has a
// console mode.
bool isTerminal(std::FILE* stream) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool consoleUsesShiftJis() { return GetConsoleOutputCP() == 932; }

bool writeToConsole(std::string_view text) {
  const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails when standard output is a file or a pipe, which leaves the writing to the
  // caller.
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) return false;
  // WriteConsoleW bypasses stdio, so text still buffered in stdout must go out first to keep the
  // order.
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
  // The first call only measures, and sets lost if a character has no exact equivalent in 932.
  const int length =
      WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, characters.data(), size, nullptr, 0, nullptr, &lost);
  // One such character leaves the whole name in UTF-8, never a mixture.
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

}  // namespace marvolix::platform
