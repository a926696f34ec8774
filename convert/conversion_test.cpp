#include "convert/conversion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>

#include "fuzz/model.h"
#include "tests/test_support.h"

namespace marvolix {
namespace {

using testing::bytesFromHex;
using testing::contentsOf;
using testing::fileHolding;
using testing::progressLines;
using testing::sameBytes;
using testing::zeros;

struct RunOutcome {
  ConversionResult result;
  std::string image;
  std::string progress;
};

RunOutcome runOn(std::FILE* input, std::FILE* output) {
  std::FILE* progress = std::tmpfile();
  RunOutcome outcome;
  outcome.result = runConversion(input, ImageOutput{output, false}, ProgressTarget{progress, false});
  outcome.progress = contentsOf(progress);
  std::fclose(progress);
  return outcome;
}

RunOutcome convertText(const std::string& text) {
  std::FILE* input = fileHolding(text);
  std::FILE* output = std::tmpfile();
  RunOutcome outcome = runOn(input, output);
  outcome.image = contentsOf(output);
  std::fclose(input);
  std::fclose(output);
  return outcome;
}

struct RunCase {
  const char* rule;
  std::string input;
  std::string image;
  std::string progress;
};

const RunCase kRunCases[] = {
    {"empty input: no progress line", "", "", ""},
    {"lines without records show 00000000",
     "S00600004844521B\r\nS5030001FB\r\nS9030000FC\r\nS804000000FB\r\nS70500000000FA\r\n", "",
     progressLines({"00000000", "00000000", "00000000", "00000000", "00000000"})},
    {"progress shows the record before the line", "S2080123450102030484\nS9030000FC\n\n", bytesFromHex("01020304"),
     progressLines({"00000000", "00012345", "00012345"})},
    {"termination record does not end the input", "S1050000AABB95\nS9030000FC\nS1050002CCDD4D\n",
     bytesFromHex("AABBCCDD"), progressLines({"00000000", "00000000", "00000000"})},
    {"S2 gap in the middle, CR LF", "S2080100000102030400\r\nS2080100101112131400\r\n",
     bytesFromHex("01020304") + zeros(12) + bytesFromHex("11121314"), progressLines({"00000000", "00010000"})},
    {"long S3 record: one line, all 64 bytes", "S34508000000" + std::string(128, '7') + "00\r\nS9030000FC\r\n",
     std::string(64, '\x77'), progressLines({"00000000", "08000000"})},
    {"79 characters and a line feed: one line", "S1250000" + std::string(70, 'F') + "0\n", std::string(34, '\xFF'),
     progressLines({"00000000"})},
    {"last line without a line feed still counts", "S1050000AABB95\nS1050002CCDD4D", bytesFromHex("AABBCCDD"),
     progressLines({"00000000", "00000000"})},
    {"short record counts with its address", "S1050010AABB95\nS1\nS1050010CCDD00\n", bytesFromHex("AABBCCDD"),
     progressLines({"00000000", "00000010", "00000000"})},
};

TEST(RunConversion, InputsGiveExactImageAndProgress) {
  for (const RunCase& c : kRunCases) {
    SCOPED_TRACE(c.rule);
    const RunOutcome outcome = convertText(c.input);
    EXPECT_EQ(outcome.result, ConversionResult::Completed);
    EXPECT_TRUE(sameBytes(c.image, outcome.image));
    EXPECT_TRUE(sameBytes(c.progress, outcome.progress));
  }
}

// Lines of every shape in a random order, several input blocks long, so
// that usual lines (taken by the fast path) and all others (the general
// path) follow each other in every way, also across block boundaries.
std::string mixedLines(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  const auto pick = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const auto hexPairs = [&](std::size_t n) {
    static const char kDigits[] = "0123456789ABCDEFabcdef";
    std::string out;
    for (std::size_t i = 0; i < 2 * n; ++i) out += kDigits[pick(22)];
    return out;
  };
  char countText[3];
  std::string text;
  std::uint32_t address = 0x00010000;
  for (std::size_t i = 0; i < count; ++i) {
    const int kind = 1 + static_cast<int>(pick(3));
    const std::size_t dataBytes = pick(8) == 0 ? pick(40) : 32;
    const auto addressBytes = static_cast<std::size_t>(kind + 1);
    std::snprintf(countText, sizeof countText, "%02X", static_cast<unsigned>(dataBytes + addressBytes + 1));
    std::string addressText;
    for (std::size_t b = addressBytes; b-- > 0;) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>((address >> (8 * b)) & 0xFF));
      addressText += pair;
    }
    std::string line = "S" + std::to_string(kind) + countText + addressText + hexPairs(dataBytes + 1);
    switch (pick(12)) {
      case 0: line[4 + pick(line.size() - 4)] = 'x'; break;                // a non-digit somewhere
      case 1: line.resize(2 + pick(line.size() - 2)); break;               // cut short
      case 2: line += "0A0B"; break;                                       // more than the count says
      case 3: line = "S00600004844521B"; break;                            // no data record
      case 4: line += std::string(600, '7'); break;                        // longer than 512
      case 5: address = static_cast<std::uint32_t>(pick(0x20000)); break;  // out of order
      default: break;
    }
    text += line + (pick(2) == 0 ? "\n" : "\r\n");
    address += static_cast<std::uint32_t>(dataBytes) + (pick(50) == 0 ? 1000 : 0);
  }
  return text;
}

TEST(RunConversion, EveryMixOfLinesMatchesThePlainModel) {
  for (const unsigned seed : {1U, 2U, 3U}) {
    SCOPED_TRACE(seed);
    const std::string input = mixedLines(6000, seed);
    const std::optional<model::Conversion> expected = model::convert(input, std::size_t{1} << 30);
    ASSERT_TRUE(expected);
    const RunOutcome outcome = convertText(input);
    EXPECT_EQ(outcome.result, ConversionResult::Completed);
    EXPECT_TRUE(sameBytes(std::string(expected->image.begin(), expected->image.end()), outcome.image));
    EXPECT_TRUE(sameBytes(expected->progress, outcome.progress));
  }
}

TEST(RunConversion, ReadErrorStopsTheRun) {
  std::FILE* input = testing::failingReader("S1050000AABB95\nS1050002CCDD4D\n", 20);
  std::FILE* output = std::tmpfile();
  const RunOutcome outcome = runOn(input, output);
  EXPECT_EQ(outcome.result, ConversionResult::ReadFailed);
  EXPECT_TRUE(sameBytes(progressLines({"00000000"}), outcome.progress));
  std::fclose(input);
  std::fclose(output);
}

TEST(RunConversion, WriteErrorStopsTheRun) {
  std::FILE* input = fileHolding("S1050000AABB95\nS1050002CCDD4D\n");
  std::FILE* output = testing::failingWriter(3);
  EXPECT_EQ(runOn(input, output).result, ConversionResult::WriteFailed);
  std::fclose(input);
  std::fclose(output);
}

}  // namespace
}  // namespace marvolix
