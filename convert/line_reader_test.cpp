/*
 * Checks that a byte stream is split into the same lines wherever its blocks end, and that usual
 * records are found by decoding them. splitText puts a text in a file and splitLines drives a
 * LineReader over it: fill a block, take lines until none is left, fill again, and ask for the
 * final line at the end of input. findLine is also called directly, on text in memory.
 */
#include "convert/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/on_every_kernel.h"
#include "tests/test_streams.h"

namespace marvolix {
namespace {

using LineReaderOnKernel = testing::OnEveryKernel;
using FindLineOnKernel = testing::OnEveryKernel;

// `end` is the result of the last fill, which tells a finished input from a failed read.
struct Split {
  std::vector<std::string> lines;
  FillResult end;
};

// Lines are copied into strings because a line's text points into the reader's block or carry,
// which later calls overwrite. A block must be used up before the next fill, which starts again at
// its first byte.
Split splitLines(std::FILE* stream, std::size_t blockSize) {
  LineReader reader = makeLineReader(stream, blockSize);
  DataRecord record;
  Split split;
  for (;;) {
    split.end = fillLineReader(reader);
    while (const auto line = nextLine(reader, record)) split.lines.emplace_back(line->text);
    if (split.end == FillResult::Filled) continue;
    if (split.end == FillResult::EndOfInput) {
      if (const auto last = takeFinalLine(reader)) split.lines.emplace_back(*last);
    }
    return split;
  }
}

Split splitText(const std::string& text, std::size_t blockSize) {
  std::FILE* stream = testing::fileHolding(text);
  Split split = splitLines(stream, blockSize);
  std::fclose(stream);
  return split;
}

TEST_P(LineReaderOnKernel, SplitsPhysicalLinesWhateverTheBlockSize) {
  const std::string text = "S1\r\n\nS9030000FC\nlast line without a line feed";
  const std::vector<std::string> expected = {"S1\r\n", "\n", "S9030000FC\n", "last line without a line feed"};
  // Small blocks send lines through the carry in pieces, while 4096 holds the whole text at once.
  // The last line goes through the carry in either case, as it has no line feed.
  for (std::size_t blockSize : {1, 2, 3, 7, 64, 4096}) {
    SCOPED_TRACE(blockSize);
    const Split split = splitText(text, blockSize);
    EXPECT_EQ(split.lines, expected);
    EXPECT_EQ(split.end, FillResult::EndOfInput);
  }
}

TEST_P(LineReaderOnKernel, EmptyInputHasNoLine) { EXPECT_TRUE(splitText("", 16).lines.empty()); }

TEST_P(LineReaderOnKernel, InputEndingInALineFeedHasNoExtraLine) {
  EXPECT_EQ(splitText("a\nb\n", 3).lines, (std::vector<std::string>{"a\n", "b\n"}));
}

TEST_P(LineReaderOnKernel, LongLinesKeepTheirFirst512CharactersAndCountOnce) {
  // The y is character 512 and the z is 513, so a limit that is off by one shows in the kept text.
  // Blocks of 65536 cut the line in findLineByLineFeed; the smaller ones cut it in appendToCarry,
  // which drops what no longer fits but still reads on to the line feed.
  const std::string longLine = std::string(511, 'x') + "yz" + std::string(3000, 'w') + "\n";
  for (std::size_t blockSize : {5, 100, 511, 512, 513, 65536}) {
    SCOPED_TRACE(blockSize);
    const Split split = splitText(longLine + "next\n" + longLine, blockSize);
    const std::string kept = std::string(511, 'x') + "y";
    EXPECT_EQ(split.lines, (std::vector<std::string>{kept, "next\n", kept}));
  }
}

TEST_P(LineReaderOnKernel, UsualRecordsAreFoundByDecodingThem) {
  // The second block starts inside a line, with a tail that looks like a
  // record of its own: it must not be taken for one.
  const std::string cutLine = "XY" + std::string(111, 'Z') + "S1050002CCDD4D\n";
  const std::string text = "S1050000AABB95\n" + cutLine + "S1050004EEFF05";
  std::FILE* stream = testing::fileHolding(text);
  // The first record takes 15 bytes and the XY and Z characters 113, together 128: the second
  // block starts exactly at the S1 of the cut line's tail.
  LineReader reader = makeLineReader(stream, 128);
  DataRecord record;
  ASSERT_EQ(fillLineReader(reader), FillResult::Filled);
  const std::optional<Line> first = nextLine(reader, record);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "S1050000AABB95\n");
  EXPECT_TRUE(first->decoded);
  EXPECT_EQ(record.address, 0u);
  EXPECT_FALSE(nextLine(reader, record)) << "XYZZ... has no line feed in this block";
  std::optional<Line> cut;
  // A fill may bring less than a block, so the line's end can take more than one.
  while (!cut) {
    ASSERT_EQ(fillLineReader(reader), FillResult::Filled);
    cut = nextLine(reader, record);
  }
  EXPECT_EQ(cut->text, cutLine);
  // False tells the caller that `record` does not hold this line.
  EXPECT_FALSE(cut->decoded);
  std::fclose(stream);
}

// The rule that the line reader and the chunks share, on text that ends
// where the caller's view of it ends.
TEST_P(FindLineOnKernel, DecodesUsualRecordsAndFindsTheRestByTheirLineFeed) {
  const std::string record = "S1130000000102030405060708090A0B0C0D0E0F74\n";
  const std::string longLine = std::string(600, 'x') + "\n";
  // `length` is what the line takes of the text and `line` what is kept of it: 601 bytes against
  // 512 for the long one. `decoded` set to true demands decoding; false leaves it open.
  const struct {
    const char* rule;
    std::string text;
    std::size_t length;
    std::string line;
    bool decoded;
    bool lineFeed;
  } cases[] = {
      {"a usual record, read on past", record + record + record, record.size(), record, true, true},
      {"a usual record at the very end", record, record.size(), record, false, true},
      {"a line found by its line feed", "S9030000FC\nS1", 11, "S9030000FC\n", false, true},
      {"a long line, cut", longLine + "next\n", longLine.size(), std::string(512, 'x'), false, true},
      {"no line feed: to the end", "S1050000AA", 10, "S1050000AA", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    DataRecord decoded;
    const FoundLine found = findLine(c.text.data(), c.text.size(), decoded);
    EXPECT_EQ(found.length, c.length);
    EXPECT_EQ(found.line.text, c.line);
    EXPECT_EQ(found.lineFeed, c.lineFeed);
    if (found.line.decoded) {
      // The record's count 0x13 is 19 bytes: 2 of address, 16 of data from 00 to 0F and 1 of
      // checksum.
      EXPECT_EQ(decoded.dataCount, 16);
      EXPECT_EQ(decoded.data[15], 0x0F);
    }
    // A kernel may leave a record near the end of the text to the general
    // decoder; one with room past it is decoded.
    if (c.decoded) {
      EXPECT_TRUE(found.line.decoded);
    }
  }
}

TEST_P(LineReaderOnKernel, ReadErrorIsNotTheEnd) {
  std::FILE* stream = testing::failingReader("S1\nS2\nS3", 7);
  const Split split = splitLines(stream, 4);
  EXPECT_EQ(split.end, FillResult::ReadFailed);
  // The unfinished third line is not given out, as splitLines asks for a final line only at
  // EndOfInput.
  EXPECT_EQ(split.lines, (std::vector<std::string>{"S1\n", "S2\n"}));
  std::fclose(stream);
}

MARVOLIX_ON_EVERY_KERNEL(LineReaderOnKernel);
MARVOLIX_ON_EVERY_KERNEL(FindLineOnKernel);

}  // namespace
}  // namespace marvolix
