#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Everything that differs between POSIX systems and Windows: one header,
// platform_posix.cpp and platform_windows.cpp behind it.
namespace marvolix::platform {

// Fills closed standard descriptors with /dev/null, and turns the signals
// of a failed write (broken pipe, file size limit) into write errors.
void prepareProcess();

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

// The image output of one run, written through `stream` (unbuffered).
struct Output {
  std::FILE* stream = nullptr;
  bool mayLeaveHoles = false;  // an empty regular file: gaps may be seeked over
};

enum class OutputOpened { Ready, SameFile, Failed };

// Opens `name` for the image: a new file beside a regular or missing one,
// put in place only by commitOutput; pipes and devices directly. SameFile
// for the input or standard output; creates nothing unless Ready.
OutputOpened openOutput(const char* name, std::FILE* input, Output& output);

// Makes the complete image appear under the name and closes it. On false
// the output was discarded as by discardOutput.
bool commitOutput(Output& output);

// Closes the output and removes only what this run created: the name again
// shows what it showed before (or, written in place, nothing).
void discardOutput(Output& output);

}  // namespace marvolix::platform
