#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "convert/record.h"

namespace marvolix {

// Splits a byte stream into physical lines: everything up to and including
// the next line feed, of any length, and a last line without one. Reads in
// large blocks. A line is handed out with at most kMaxUsefulLineLength of
// its characters; the rest is skipped without being stored, so memory stays
// fixed whatever the input holds.
struct LineReader {
  std::FILE* stream = nullptr;
  std::unique_ptr<char[]> block;
  std::size_t blockSize = 0;
  std::size_t begin = 0;  // unread bytes are block[begin, end)
  std::size_t end = 0;
  // The start of a line that a block boundary cut, kept until its end.
  char carry[kMaxUsefulLineLength];
  std::size_t carryLength = 0;
  bool carrying = false;
};

enum class FillResult { Filled, EndOfInput, ReadFailed };

inline constexpr std::size_t kDefaultReadBlock = 64 * std::size_t{1024};

LineReader makeLineReader(std::FILE* stream, std::size_t blockSize = kDefaultReadBlock);

// The next line that is complete in the block, or nothing when the block is
// used up and fillLineReader must run first.
std::optional<std::string_view> takeLine(LineReader& reader);

// The unread bytes of the block, for a caller that recognises a whole line
// by itself and then passes their length to skipWholeLines. Empty while the start
// of a line that a block boundary cut is held back.
std::string_view peekWholeLines(const LineReader& reader);
void skipWholeLines(LineReader& reader, std::size_t length);

// Reads the next block. After EndOfInput, takeFinalLine gives the last line
// if it had no line feed; ReadFailed means the stream reported an error.
FillResult fillLineReader(LineReader& reader);

std::optional<std::string_view> takeFinalLine(LineReader& reader);

}  // namespace marvolix
