/*
 * Cuts blocks of input into lines, copying only a line that the end of a block cuts.
 * fillLineReader loads a block and nextLine hands out its lines until it returns nothing; only
 * then may the next fill overwrite the block. An unfinished tail waits in the carry, which
 * takeFinalLine releases at the end of input. The views returned point into the block or the
 * carry, so use each before the next call.
 */
#include "convert/line_reader.h"

#include <algorithm>
#include <cstring>

#include "convert/system.h"

namespace marvolix {
namespace {

// Drops what exceeds the limit: with 510 of 512 characters held, five more add two. carryLength
// never passes the limit, so room cannot wrap.
void appendToCarry(LineReader& reader, const char* bytes, std::size_t length) {
  const std::size_t room = kMaxUsefulLineLength - reader.carryLength;
  const std::size_t kept = std::min(room, length);
  std::memcpy(reader.carry + reader.carryLength, bytes, kept);
  reader.carryLength += kept;
  reader.carrying = true;
}

std::string_view releaseCarry(LineReader& reader) {
  const std::string_view line(reader.carry, reader.carryLength);
  reader.carryLength = 0;
  reader.carrying = false;
  return line;
}

}  // namespace

LineReader makeLineReader(std::FILE* stream, std::size_t blockSize) {
  LineReader reader;
  reader.stream = stream;
  reader.block = std::make_unique_for_overwrite<char[]>(blockSize);
  reader.blockSize = blockSize;
  return reader;
}

std::optional<Line> nextLine(LineReader& reader, DataRecord& record) {
  const char* start = reader.block.get() + reader.begin;
  const std::size_t unread = reader.end - reader.begin;
  if (unread == 0) return std::nullopt;
  // While a line is carried, the block starts in its middle, and text there may look like a
  // record.
  if (!reader.carrying) {
    if (const std::size_t length = decodeWellFormedRecord(start, unread, record)) {
      reader.begin += length;
      return Line{std::string_view(start, length), true};
    }
  }
  const auto* newline = static_cast<const char*>(std::memchr(start, '\n', unread));
  if (newline == nullptr) {
    appendToCarry(reader, start, unread);
    reader.begin = reader.end;
    return std::nullopt;
  }
  const auto length = static_cast<std::size_t>(newline - start) + 1;
  // Moves past the whole line even when its text is shortened below, or the rest would come out as
  // another line.
  reader.begin += length;
  if (reader.carrying) {
    appendToCarry(reader, start, length);
    return Line{releaseCarry(reader), false};
  }
  return Line{std::string_view(start, std::min(length, kMaxUsefulLineLength)), false};
}

// One read takes what the input has ready, so lines that trickle in from a
// pipe are shown as they come; fread would wait for a whole block.
FillResult fillLineReader(LineReader& reader) {
  reader.begin = 0;
  const long got = system::readSome(reader.stream, reader.block.get(), reader.blockSize);
  reader.end = got > 0 ? static_cast<std::size_t>(got) : 0;
  if (got > 0) return FillResult::Filled;
  return got == 0 ? FillResult::EndOfInput : FillResult::ReadFailed;
}

std::optional<std::string_view> takeFinalLine(LineReader& reader) {
  if (!reader.carrying) return std::nullopt;
  return releaseCarry(reader);
}

}  // namespace marvolix
