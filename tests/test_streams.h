// Files and streams for tests: temporary ones holding given bytes, and
// streams that fail at a chosen byte, as a disk or a pipe does.
#pragma once

#include <cstdio>
#include <string>

namespace marvolix::testing {

// The whole contents of a stream, read from its start; of a file by name
// (empty when there is none).
std::string contentsOf(std::FILE* stream);
std::string readFile(const std::string& path);

// A new empty directory under the system's temporary directory, named
// after `purpose`; empty when none could be made.
std::string makeTemporaryDirectory(const std::string& purpose);

// A temporary file holding `text`, positioned at its start.
std::FILE* fileHolding(const std::string& text);

// A stream whose reads give `content` up to byte `failAfter`, then fail.
std::FILE* failingReader(std::string content, std::size_t failAfter);

// A stream that takes `capacity` bytes, then fails every write; seeks fail
// when `seekable` is false, as on a pipe (after a tenth of a second with
// `slowSeek`, so that the caller has moved on). What it took lands in `taken`.
std::FILE* failingWriter(std::size_t capacity, bool seekable = true, std::string* taken = nullptr,
                         bool slowSeek = false);

}  // namespace marvolix::testing
