#include "convert/conversion.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/model.h"
#include "tests/conversion_harness.h"
#include "tests/on_every_kernel.h"
#include "tests/test_streams.h"
#include "tests/test_support.h"

namespace marvolix {
namespace {

using testing::bytesFromHex;
using testing::chunked;
using testing::contentsOf;
using testing::convertText;
using testing::fileHolding;
using testing::oneThread;
using testing::Outcome;
using testing::progressLines;
using testing::runOn;
using testing::sameBytes;
using testing::zeros;

using ConversionOnKernel = testing::OnEveryKernel;
constexpr auto kNoPatience = std::chrono::steady_clock::duration::zero();

// One record line: kind 1, 2 or 3, its address and data, a checksum that
// is never checked.
std::string recordLine(int kind, std::uint32_t address, const std::string& data, const char* end = "\n") {
  char text[16];
  const auto addressBytes = static_cast<std::size_t>(kind + 1);
  std::string line = "S" + std::to_string(kind);
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(data.size() + addressBytes + 1));
  line += text;
  for (std::size_t b = addressBytes; b-- > 0;) {
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>((address >> (8 * b)) & 0xFF));
    line += text;
  }
  for (const char byte : data) {
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(static_cast<unsigned char>(byte)));
    line += text;
  }
  return line + "5A" + end;
}

struct RunCase {
  const char* rule;
  std::string input;
  std::string image;
  std::string progress;
};

// Eight records at one address after a line "S1" and a line whose first
// digit could pass for a count digit: a decoder that reads a line's count
// across its line feed takes both lines as one record.
std::string recordsAfterACutCount() {
  std::string text = "S1\n41235AB7F\n";
  for (int i = 0; i < 8; ++i) text += "S1041236CC7F\n";
  return text;
}

// A run of contiguous S1 records, such as a batch takes, then an S2 record:
// the batch must stop at the line of another kind.
std::string s1RecordsThenS2() {
  std::string text;
  for (std::uint32_t i = 0; i < 18; ++i) text += recordLine(1, 0x1000 + 16 * i, std::string(16, static_cast<char>(i)));
  return text + "S208112000AABBCCDDB8\n";
}

std::string imageOfS1RecordsThenS2() {
  std::string image;
  for (int i = 0; i < 18; ++i) image += std::string(16, static_cast<char>(i));
  return image + zeros(0x112000 - 0x1000 - image.size()) + bytesFromHex("AABBCCDD");
}

std::string progressOfS1RecordsThenS2() {
  std::string shown = progressLines({"00000000"});
  char line[32];
  for (std::uint32_t i = 0; i < 18; ++i) {
    std::snprintf(line, sizeof line, "address = %08X\r", 0x1000 + 16 * i);
    shown += line;
  }
  return shown;
}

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
    {"a count is read within its own line", recordsAfterACutCount(), std::string(8, '\xCC'),
     progressLines({"00000000", "00000000", "00000000", "00001236", "00001236", "00001236", "00001236", "00001236",
                    "00001236", "00001236"})},
    {"contiguous S1 records, then an S2 one", s1RecordsThenS2(), imageOfS1RecordsThenS2(), progressOfS1RecordsThenS2()},
};

TEST_P(ConversionOnKernel, InputsGiveExactImageAndProgress) {
  for (const RunCase& c : kRunCases) {
    SCOPED_TRACE(c.rule);
    const Outcome outcome = convertText(c.input);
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

TEST_P(ConversionOnKernel, EveryMixOfLinesMatchesThePlainModel) {
  for (const unsigned seed : {1U, 2U, 3U}) {
    SCOPED_TRACE(seed);
    const std::string input = mixedLines(6000, seed);
    const std::optional<model::Conversion> expected = model::convert(input, std::size_t{1} << 30);
    ASSERT_TRUE(expected);
    const Outcome outcome = convertText(input);
    EXPECT_EQ(outcome.result, ConversionResult::Completed);
    EXPECT_TRUE(sameBytes(std::string(expected->image.begin(), expected->image.end()), outcome.image));
    EXPECT_TRUE(sameBytes(expected->progress, outcome.progress));
  }
}

// Every shape of line that a cut between chunks or reads can meet.
std::string everyLineShape() {
  const std::string k32(32, '\x3C');
  std::string text = "S00600004844521B\r\n";
  // The position wraps to 0 after the first record, which makes the next a
  // new base; that one's data wrap inside it, and a gap follows.
  text += recordLine(3, 0xFFFFFFF0, k32.substr(0, 16)) + recordLine(3, 0xFFFFFFFE, "\x99\x99\x99\x99");
  text += recordLine(1, 0x0020, "\xAA");
  text += recordLine(3, 0x00001000, k32) + recordLine(3, 0x00001020, k32, "\r\n");
  text += "\n\n\r\n";                                             // blank lines
  text += "junk without any record at all\n";                     // junk
  text += " S1050000AABB95\n";                                    // a record after a space: a line's tail
  text += "xxS1050010CCDD42 and S1050010CCDD42 in the middle\n";  // records in the middle of a line
  text += recordLine(2, 0x00001040, "\x01\x02", "\r") + recordLine(2, 0x00001050, "\x03", "\r\n");  // CR only
  text += "S31100001100" + std::string(3000, '7') + "\n";                         // longer than a chunk, a read, 512
  text += recordLine(1, 0x0100, k32 + k32) + recordLine(1, 0x0080, "\x44\x55");   // out of order
  text += recordLine(3, 0x00001000, k32) + recordLine(3, 0x00001010, k32);        // overlapping
  text += recordLine(3, 0x00012000, "\x66") + recordLine(3, 0x00012100, "\x77");  // a hole, a gap
  text += "S1030000FC\nS1\nS2\r\nS3FF\nS9030000FC\n";                             // no data, cut short, end
  for (int i = 0; i < 40; ++i)
    text += recordLine(1 + i % 3, 0x00012101 + 16 * static_cast<std::uint32_t>(i), k32.substr(0, 16));
  return text + recordLine(1, 0x0400, "\xBB\xCC").substr(0, 14);  // the last line has no line feed
}

// Both ways of running must give the model's image and progress text, byte
// for byte, whatever the reads or the chunks cut.
void expectEveryRunLikeTheModel(const std::string& text, const std::vector<std::size_t>& sizes) {
  const std::optional<model::Conversion> model = model::convert(text, std::size_t{64} << 20);
  ASSERT_TRUE(model);
  const Outcome expected{ConversionResult::Completed, std::string(model->image.begin(), model->image.end()),
                         model->progress};
  for (const bool holes : {false, true}) {
    for (const std::size_t size : sizes) {
      SCOPED_TRACE("reads or chunks of " + std::to_string(size) + (holes ? ", holes" : ""));
      const Outcome single = convertText(text, oneThread(size), holes);
      EXPECT_EQ(single.result, ConversionResult::Completed);
      EXPECT_TRUE(sameBytes(expected.image, single.image)) << "one thread";
      EXPECT_TRUE(sameBytes(expected.progress, single.progress)) << "one thread";
      for (const auto& [threads, patient] : {std::pair{1U, true}, std::pair{3U, true}, std::pair{3U, false}}) {
        const auto patience = patient ? ConversionTuning{}.patience : kNoPatience;
        const Outcome several = convertText(text, chunked(size, threads, patience), holes);
        EXPECT_EQ(several.result, ConversionResult::Completed);
        EXPECT_TRUE(sameBytes(expected.image, several.image)) << threads << " decoding threads, " << patient;
        EXPECT_TRUE(sameBytes(expected.progress, several.progress)) << threads << " decoding threads, " << patient;
      }
    }
  }
}

// Records up to 2^32, then contiguous ones from a new base near 0: spans a
// worker decodes must not run across the wrap, nor the run's check of it
// ignore where the image stands.
std::string recordsAcrossTheWrap() {
  std::string text;
  for (std::uint32_t i = 0; i < 15; ++i) text += recordLine(3, 0xFFFFFF00 + 16 * i, std::string(16, '\x11'));
  for (std::uint32_t k = 0; k < 8; ++k) {
    text += recordLine(3, 0x10 + 0x40 * k, std::string(32, static_cast<char>(0x20 + k)));
    text += recordLine(3, 0x30 + 0x40 * k, std::string(16, static_cast<char>(0x40 + k)));
  }
  return text;
}

TEST(RunConversion, EveryCutOfEveryLineShapeGivesTheSameBytes) {
  std::vector<std::size_t> sizes;
  for (std::size_t size = 1; size <= 100; ++size) sizes.push_back(size);
  sizes.insert(sizes.end(), {127, 128, 129, 511, 512, 513, 1000, 4096, 65536});
  for (const std::string& text : {everyLineShape(), recordsAcrossTheWrap()}) expectEveryRunLikeTheModel(text, sizes);
}

TEST_P(ConversionOnKernel, MixedLinesGiveTheSameBytesOnEveryPath) {
  for (const unsigned seed : {4U, 5U}) {
    SCOPED_TRACE(seed);
    expectEveryRunLikeTheModel(mixedLines(1500, seed), {16, 77, 100, 1000, 4096, 32768});
  }
}

// Lines so short that a chunk's progress text and records outgrow what a
// worker may keep: the run decodes those chunks itself. Mixed with usual
// records, both kinds of chunk follow each other.
TEST(RunConversion, ChunksTooDenseForAWorkerGiveTheSameBytes) {
  std::string dense;
  for (int i = 0; i < 30000; ++i) dense += i % 7 == 0 ? "\n" : "S1\n";
  std::string mixed;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    mixed += i % 500 < 250 ? recordLine(3, 0x1000 + 32 * i, std::string(32, static_cast<char>(i))) : "S1030000FC\n\r\n";
  }
  for (const std::string* text : {&dense, &mixed}) {
    const std::optional<model::Conversion> model = model::convert(*text, 1 << 20);
    ASSERT_TRUE(model);
    for (const std::size_t chunkSize : {std::size_t{4096}, std::size_t{32768}}) {
      const Outcome several =
          convertText(*text, chunked(chunkSize, 4, chunkSize > 4096 ? ConversionTuning{}.patience : kNoPatience));
      EXPECT_TRUE(sameBytes(std::string(model->image.begin(), model->image.end()), several.image));
      EXPECT_TRUE(sameBytes(model->progress, several.progress));
    }
  }
}

TEST(RunConversion, ReadErrorStopsTheRun) {
  std::FILE* input = testing::failingReader("S1050000AABB95\nS1050002CCDD4D\n", 20);
  std::FILE* output = std::tmpfile();
  const Outcome outcome = runOn(input, output);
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

MARVOLIX_ON_EVERY_KERNEL(ConversionOnKernel);

}  // namespace
}  // namespace marvolix
