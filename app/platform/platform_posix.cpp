/*
 * Implements the process set-up, console, locale and input functions with POSIX calls; the two
 * console text functions have nothing to convert here.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/platform/descriptor_posix.h"
#include "app/platform/locale.h"
#include "app/platform/platform.h"

namespace marvolix::platform {
void prepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    // open returns the lowest free descriptor, so filling upwards from 0 makes it return exactly
    // fd; any other result ends the loop.
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd) break;
  }
  // With the signals ignored, the write itself fails with EPIPE or EFBIG.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

bool consoleUsesShiftJis() {
  // The POSIX precedence: the first of these that is set and not empty.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return localeNameIsShiftJis(value);
  }
  return false;
}

bool writeToConsole(std::string_view) { return false; }

std::string nameForOutput(std::string_view name) { return std::string(name); }

std::FILE* openInput(const char* name) {
  const int fd = aboveStandard(open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (fd < 0) return nullptr;
  struct stat info {};
  // Opening a directory read-only succeeds on POSIX, so it has to be ruled out afterwards.
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  return unbufferedStream(fd, "rb");
}

}  // namespace marvolix::platform
