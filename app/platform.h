#pragma once

#include <cstdio>
#include <string_view>

// Everything that differs between POSIX systems and Windows.
namespace marvolix::platform {

enum class FileKind { Regular, Directory, Other };

// What the open stream refers to; Other for devices, pipes and sockets.
FileKind fileKind(std::FILE* stream);

bool isTerminal(std::FILE* stream);

// True when `name` designates the file that `opened` refers to, by any
// spelling or link. A name that does not exist designates nothing.
bool designatesSameFile(std::FILE* opened, const char* name);

// True when the console shows Shift-JIS: on POSIX the locale's character
// set (LC_ALL, else LC_CTYPE, else LANG), on Windows the console code page.
bool consoleUsesShiftJis();

// True for a locale name such as "ja_JP.SJIS" whose character set is
// Shift-JIS or its superset CP932, in any spelling and case.
bool localeNameIsShiftJis(std::string_view localeName);

// A write to a closed pipe then fails with an error instead of ending the
// process.
void ignoreBrokenPipe();

}  // namespace marvolix::platform
