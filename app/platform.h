#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

// Everything that differs between POSIX systems and Windows.
namespace marvolix::platform {

enum class FileKind { Regular, Directory, Other };

// What the open stream refers to; Other for devices, pipes and sockets.
FileKind fileKind(std::FILE* stream);

bool isTerminal(std::FILE* stream);

// Whether seeking over a gap in a regular file leaves a hole that reads
// back as zeros without being written. POSIX file systems do; a Windows file
// is not sparse unless made so, and a seek there past 2 GiB may fail, so on
// Windows every zero is written.
bool seekingLeavesHoles();

// Opens `name` to write the image, creating the file if there is none. An
// existing regular file is not emptied: its length goes to `earlierLength`
// and the image overwrites it in place (see ImageOutput), which is several
// times faster than freeing its blocks and allocating them anew. On Windows
// the file is emptied as it is opened, and `earlierLength` is 0.
std::FILE* openForOverwrite(const char* name, std::uint64_t& earlierLength);

// Cuts the file that `stream` writes to at `length` bytes.
bool cutFile(std::FILE* stream, std::uint64_t length);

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

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no file the tool opens can become its standard output and take the text
// meant for the console.
void ensureStandardStreams();

// Empties the file that `stream` writes to, then removes the name `path`.
// Emptying first matters when the name is a link: removing it alone would
// leave the partial image under the file's other names.
void discardOutput(std::FILE* stream, const char* path);

// From now on, an interrupt (SIGINT, SIGTERM, SIGHUP) first discards the
// output as discardOutput does and then ends the tool by that signal as
// before; a null stream stops it. `path` must stay valid until then.
// Signals that were ignored stay ignored.
void discardOnInterrupt(std::FILE* stream, const char* path);

}  // namespace marvolix::platform
