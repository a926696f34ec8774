#include "convert/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace marvolix {
namespace {

struct Split {
  std::vector<std::string> lines;
  FillResult end;
};

Split splitLines(std::FILE* stream, std::size_t blockSize) {
  LineReader reader = makeLineReader(stream, blockSize);
  Split split;
  for (;;) {
    while (const auto line = takeLine(reader)) split.lines.emplace_back(*line);
    split.end = fillLineReader(reader);
    if (split.end == FillResult::Filled) continue;
    if (split.end == FillResult::EndOfInput) {
      if (const auto last = takeFinalLine(reader)) split.lines.emplace_back(*last);
    }
    return split;
  }
}

Split splitText(const std::string& text, std::size_t blockSize) {
  std::FILE* stream = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), stream);
  std::rewind(stream);
  Split split = splitLines(stream, blockSize);
  std::fclose(stream);
  return split;
}

TEST(LineReader, SplitsPhysicalLinesWhateverTheBlockSize) {
  const std::string text = "S1\r\n\nS9030000FC\nlast line without a line feed";
  const std::vector<std::string> expected = {"S1\r\n", "\n", "S9030000FC\n", "last line without a line feed"};
  for (std::size_t blockSize : {1, 2, 3, 7, 64, 4096}) {
    SCOPED_TRACE(blockSize);
    const Split split = splitText(text, blockSize);
    EXPECT_EQ(split.lines, expected);
    EXPECT_EQ(split.end, FillResult::EndOfInput);
  }
}

TEST(LineReader, EmptyInputHasNoLine) { EXPECT_TRUE(splitText("", 16).lines.empty()); }

TEST(LineReader, InputEndingInALineFeedHasNoExtraLine) {
  EXPECT_EQ(splitText("a\nb\n", 3).lines, (std::vector<std::string>{"a\n", "b\n"}));
}

TEST(LineReader, LongLinesKeepTheirFirst512CharactersAndCountOnce) {
  const std::string longLine = std::string(511, 'x') + "yz" + std::string(3000, 'w') + "\n";
  for (std::size_t blockSize : {5, 100, 511, 512, 513, 65536}) {
    SCOPED_TRACE(blockSize);
    const Split split = splitText(longLine + "next\n" + longLine, blockSize);
    const std::string kept = std::string(511, 'x') + "y";
    EXPECT_EQ(split.lines, (std::vector<std::string>{kept, "next\n", kept}));
  }
}

TEST(LineReader, PeekShowsWholeLinesOnlyAndSkipMovesOn) {
  // The second block starts inside a line whose tail looks like a record of
  // its own; peeking there would hand that tail out as a line.
  const std::string text = "ab\nXYS1050000AABB95\nS9030000FC\n";
  std::FILE* stream = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), stream);
  std::rewind(stream);
  LineReader reader = makeLineReader(stream, 5);
  ASSERT_EQ(fillLineReader(reader), FillResult::Filled);
  EXPECT_EQ(peekWholeLines(reader), "ab\nXY");
  skipWholeLines(reader, 3);
  EXPECT_FALSE(takeLine(reader)) << "XY has no line feed in this block";
  ASSERT_EQ(fillLineReader(reader), FillResult::Filled);
  EXPECT_EQ(peekWholeLines(reader), "") << "the block holds the rest of a cut line";
  std::string line;
  for (;;) {
    if (const auto taken = takeLine(reader)) {
      line = *taken;
      break;
    }
    ASSERT_EQ(fillLineReader(reader), FillResult::Filled);
  }
  EXPECT_EQ(line, "XYS1050000AABB95\n");
  std::fclose(stream);
}

TEST(LineReader, ReadErrorIsNotTheEnd) {
  std::FILE* stream = testing::failingReader("S1\nS2\nS3", 7);
  const Split split = splitLines(stream, 4);
  EXPECT_EQ(split.end, FillResult::ReadFailed);
  EXPECT_EQ(split.lines, (std::vector<std::string>{"S1\n", "S2\n"}));
  std::fclose(stream);
}

}  // namespace
}  // namespace marvolix
