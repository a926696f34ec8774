#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Process set-up, the console, the locale and the input, where POSIX systems
// and Windows differ: platform_posix.cpp and platform_windows.cpp behind it.
// The output has a unit of its own (app/output/output.h).
namespace marvolix::platform {

// Fills closed standard descriptors with /dev/null, and turns the signals
// of a failed write (broken pipe, file size limit) into write errors.
void prepareProcess();

// True for a terminal or a real console; not for a file, a pipe or NUL.
bool isTerminal(std::FILE* stream);

// True when the console shows Shift-JIS: on POSIX the locale's character
// set (LC_ALL, else LC_CTYPE, else LANG), on Windows the console code page.
bool consoleUsesShiftJis();

// On a Windows console, shows the UTF-8 `text` as characters whatever the
// console's code page, and returns true. False elsewhere: the caller then
// writes bytes.
bool writeToConsole(std::string_view text);

// A UTF-8 file name in the encoding that redirected standard output gets:
// on Windows with code page 932, Shift-JIS where that can hold the name;
// otherwise unchanged.
std::string nameForOutput(std::string_view name);

// `name` opened unbuffered for reading in binary mode; nullptr when it cannot
// be opened or is a directory.
std::FILE* openInput(const char* name);

}  // namespace marvolix::platform
