#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace marvolix::testing {

// Bytes from a string of hexadecimal digit pairs; spaces are ignored.
std::string bytesFromHex(std::string_view hex);

std::string zeros(std::size_t count);

// Passes when the two byte strings are equal; otherwise shows the first
// differing offset and a hex dump of both around it.
::testing::AssertionResult sameBytes(std::string_view expected, std::string_view actual);

}  // namespace marvolix::testing

#include <cstdio>
#include <initializer_list>

namespace marvolix::testing {

// The whole contents of a stream, read from its start; of a file by name.
std::string contentsOf(std::FILE* stream);
std::string readFile(const std::string& path);

// A new empty directory under the system's temporary directory, named
// after `purpose`; empty when none could be made.
std::string makeTemporaryDirectory(const std::string& purpose);

// A temporary file holding `text`, positioned at its start.
std::FILE* fileHolding(const std::string& text);

// The progress lines "address = XXXXXXXX\r" for these addresses, in order.
std::string progressLines(std::initializer_list<const char*> addresses);

// The banner as the tool must print it, written out independently of the
// tool's own copy; the Shift-JIS form comes from the C library's iconv.
std::string expectedBanner(bool shiftJis = false);

// `utf8` converted by the C library's iconv.
std::string toShiftJis(const std::string& utf8);

// A stream whose reads give `content` up to byte `failAfter`, then fail.
std::FILE* failingReader(std::string content, std::size_t failAfter);

// A stream that takes `capacity` bytes, then fails every write; seeks fail
// when `seekable` is false, as on a pipe (after a tenth of a second with
// `slowSeek`, so that the caller has moved on). What it took lands in `taken`.
std::FILE* failingWriter(std::size_t capacity, bool seekable = true, std::string* taken = nullptr,
                         bool slowSeek = false);

}  // namespace marvolix::testing
