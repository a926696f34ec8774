// The decoder kernels and their batches, each against the general decoder
// of one line: they take what it would give, or leave the line to it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/record.h"
#include "tests/on_every_kernel.h"
#include "tests/test_support.h"

namespace marvolix {
namespace {

using testing::repeated;
using KernelDecodes = testing::OnEveryKernel;
using KernelBatches = testing::OnEveryKernel;
using testing::sameBytes;

void expectSameRecord(const DataRecord& actual, const DataRecord& expected) {
  EXPECT_EQ(actual.kind, expected.kind);
  EXPECT_EQ(actual.address, expected.address);
  EXPECT_EQ(actual.dataCount, expected.dataCount);
  EXPECT_TRUE(sameBytes(
      std::string(reinterpret_cast<const char*>(expected.data.data()), static_cast<std::size_t>(expected.dataLength())),
      std::string(reinterpret_cast<const char*>(actual.data.data()), static_cast<std::size_t>(actual.dataLength()))));
}

// Each line followed by other records, as in a block of a real file: a
// decoder that misjudged where its line ends would read into them, and the
// vector kernels take a line only with room to read on past it.
constexpr const char* kNextLine = "S1130000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEC\n";

std::string followed(const std::string& text) {
  std::string block = text;
  for (int i = 0; i < 4; ++i) block += kNextLine;
  return block;
}

std::string line(const std::string& kindAndCount, const std::string& digits, const char* end = "\n") {
  return kindAndCount + digits + end;
}

// What a kernel may do with the line at the start of `block`: leave it
// (0), or take it whole, through its first line feed, as decodeRecordLine
// decodes it. Returns what it took.
std::size_t expectLeftOrTakenExactly(const RecordKernel& kernel, std::string_view block) {
  DataRecord fast;
  const std::size_t taken = kernel.decode(block.data(), block.size(), fast);
  if (taken == 0) return 0;
  const std::size_t lineFeed = block.find('\n');
  EXPECT_NE(lineFeed, std::string_view::npos);
  EXPECT_EQ(taken, lineFeed + 1);
  const std::optional<DataRecord> general = decodeRecordLine(block.substr(0, std::min(taken, kMaxUsefulLineLength)));
  EXPECT_TRUE(general);
  if (general) expectSameRecord(fast, *general);
  return taken;
}

// Every kernel takes the usual line with data and gives what decodeRecordLine
// gives; a record without data may be left to the general decoder.
TEST_P(KernelDecodes, TakesTheUsualShapesAsTheGeneralDecoderDoes) {
  std::vector<std::pair<std::string, bool>> lines;  // the line, whether it has data
  for (const int dataBytes : {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 100, 250}) {
    const std::string data = repeated("9C", dataBytes / 2) + repeated("e1", dataBytes - dataBytes / 2);
    const auto count = [&](int addressBytes) {
      char text[3];
      std::snprintf(text, sizeof text, "%02X", dataBytes + addressBytes + 1);
      return std::string(text);
    };
    lines.emplace_back(line("S3" + count(4), "0800ABCD" + data + "5A"), dataBytes > 0);
    lines.emplace_back(line("S2" + count(3), "F0E0D0" + data + "5A", "\r\n"), dataBytes > 0);
    if (dataBytes <= 252) lines.emplace_back(line("S1" + count(2), "7FFF" + data + "5a"), dataBytes > 0);
  }
  lines.emplace_back(line("S1FF", "0000" + repeated("A5", 252) + "00"), true);  // 514 digits: beyond 512
  {
    const RecordKernel& kernel = recordKernelInUse();
    for (const auto& [text, hasData] : lines) {
      SCOPED_TRACE(std::string(kernel.name) + ": " + text);
      const std::size_t taken = expectLeftOrTakenExactly(kernel, followed(text));
      if (hasData) {
        EXPECT_EQ(taken, text.size());
      }
    }
  }
}

// Lines that are not of the usual shape, each breaking one of its rules. The
// plain kernel leaves every one to the general decoder; a vector kernel may
// take one whose count, address and data are hex digits before its line
// feed, and then takes it exactly.
TEST_P(KernelDecodes, LeavesEveryOtherLineToTheGeneralDecoder) {
  const std::string data16 = repeated("3C", 16);
  const struct {
    const char* rule;
    std::string text;
  } cases[] = {
      {"no data kind", "S00F000068656C6C6F202020202000003C\n"},
      {"termination record", "S9030000FC\n"},
      {"count below address and checksum", "S3040000000000\n"},
      {"count equal to the address width, no checksum", "S1020000\n"},
      {"count covers less than the line holds", "S1040000AABBCC\n"},
      {"count asks for more than the line holds", "S113AAAA0102\r\n"},
      {"non-hex digit in the count", "S1G70010AABBCCDDD8\n"},
      {"non-hex digit in the address", "S1070G10AABBCCDDD8\n"},
      {"non-hex digit in the data", "S3150800000011223344556677 899AABBCCDDEEFF00\n"},
      {"non-hex digit in the data tail", "S3150800000000112233445566778899AABBCCDDEEFG00\n"},
      {"NUL in the data", std::string("S30908000000AA\0BBCC00\n", 23)},
      {"non-hex digit in the checksum", "S1070010AABBCCDDD?\n"},
      {"bare carriage return", "S1070010AABBCCDDD8\r"},
      {"carriage return then more", "S1070010AABBCCDDD8\rX\n"},
      {"no line end", "S1070010AABBCCDDD8"},
      {"space before the line end", "S1070010AABBCCDDD8 \n"},
      {"non-hex digit late in 32 data bytes", "S32508000000" + repeated("3C", 28) + "3C3C3C3x00\n"},
      {"non-hex digit in the tail of 40 data bytes", "S32D08000000" + repeated("3C", 38) + "3C+C00\n"},
      {"16 data bytes, one pair short", "S3150800000" + data16 + "00\n"},
      {"line feed inside the data", "S3150800000000112233\n445566778899AABBCCDDEEFF00\n"},
      {"line feed inside the address", "S1070\n10AABBCCDDD8\n"},
      {"line feed inside the checksum", "S1070010AABBCCDDD\n8\n"},
      {"line feed right after the data", "S1070010AABBCCDD\nD8\n"},
      {"a line cut short", "S1"},
      {"a lone line feed", "\n"},
  };
  {
    const RecordKernel& kernel = recordKernelInUse();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kernel.name) + ": " + c.rule);
      const std::size_t taken = expectLeftOrTakenExactly(kernel, followed(c.text));
      if (std::string_view(kernel.name) == "plain") {
        EXPECT_EQ(taken, 0U);
      }
    }
  }
}

// Random lines of every sort, against the general decoder: digits, other
// characters, line feeds and carriage returns anywhere, counts of every
// value, lines long and short.
TEST_P(KernelDecodes, AgreesWithTheGeneralDecoderOnRandomLines) {
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return seed >> 8;
  };
  constexpr char kDigitsAndOthers[] = "0123456789ABCDEFabcdef0123456789ABCDEF:Gg \r\x80\xFF";
  std::size_t takenByAll = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = "S" + std::string(1, "1233"[next() % 4]);
    const unsigned count = next() % 8 == 0 ? next() % 256 : 5 + next() % 40;
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", count);
    text += hex;
    const std::size_t digits = 2 * count + (next() % 4 == 0 ? next() % 5 : 0);
    const bool clean = next() % 2 == 0;
    for (std::size_t i = 0; i < digits; ++i) {
      text += clean ? "0123456789ABCDEF"[next() % 16] : kDigitsAndOthers[next() % (sizeof kDigitsAndOthers - 1)];
      if (!clean && next() % 200 == 0) text += '\n';
    }
    text += next() % 3 == 0 ? "\r\n" : "\n";
    const std::string block = followed(text);
    bool all = true;
    {
      const RecordKernel& kernel = recordKernelInUse();
      SCOPED_TRACE(std::string(kernel.name) + ": " + text);
      all = expectLeftOrTakenExactly(kernel, block) != 0 && all;
    }
    if (all) ++takenByAll;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(takenByAll, 2000U) << "the kernel takes the usual lines";
}

// Bytes that end where an unreadable page begins: a read past them ends the
// test with a fault, in every build, not only under a sanitizer.
struct GuardedBytes {
  char* pages = nullptr;
  std::size_t pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  GuardedBytes() {
    void* map = mmap(nullptr, 2 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    pages = static_cast<char*>(map);
    mprotect(pages + pageSize, pageSize, PROT_NONE);
  }
  ~GuardedBytes() {
    if (pages != nullptr) munmap(pages, 2 * pageSize);
  }
  const char* holding(std::string_view bytes) {
    char* at = pages + pageSize - bytes.size();
    std::memcpy(at, bytes.data(), bytes.size());
    return at;
  }
};

// The vector kernels read on past a line's data: each kernel must leave a
// line whose reads, or whose end, lie past what it may read.
TEST_P(KernelDecodes, ReadsOnlyWhatIsAvailable) {
  GuardedBytes guarded;
  ASSERT_NE(guarded.pages, nullptr);
  // One whole group of data; a group and a quarter; and a long record.
  {
    const RecordKernel& kernel = recordKernelInUse();
    for (const std::string& text : {std::string("S3150800000000112233445566778899AABBCCDDEEFF00\r\n"),
                                    std::string("S3190800000000112233445566778899AABBCCDDEEFF0102030400\n"),
                                    "S34508000000" + repeated("C3", 64) + "00\n"}) {
      SCOPED_TRACE(std::string(kernel.name) + ": " + text);
      const std::string block = followed(text);
      DataRecord record;
      std::size_t first = 0;  // the least that lets it take the line
      for (std::size_t available = 0; available <= block.size() && first == 0; ++available) {
        const char* visible = guarded.holding(std::string_view(block).substr(0, available));
        const std::size_t taken = kernel.decode(visible, available, record);
        EXPECT_TRUE(taken == 0 || taken == text.size()) << available;
        if (taken != 0) first = available;
      }
      EXPECT_GT(first, text.size() - 1) << "it took the line before its end was in view";
      EXPECT_NE(first, 0U) << "it never took the line";
    }
    // The block cut between CR and LF: the LF that lies past what is
    // available (stale bytes of an earlier read, in a real block) must not
    // be taken.
    const std::string cut = followed("S3150800000000112233445566778899AABBCCDDEEFF00\r\n");
    DataRecord record;
    EXPECT_EQ(kernel.decode(cut.data(), 47, record), 0U) << kernel.name;
  }
}

// What a batch must give: each line taken one by one with the kernel's own
// decode while it has 1 to 32 data bytes at the position and fits.
RecordBatch takenOneByOne(const RecordKernel& kernel, RecordBatch batch, std::vector<std::uint8_t>& image) {
  while (batch.addresses != batch.addressesEnd && batch.text < batch.end) {
    DataRecord record;
    const std::size_t length = kernel.decode(batch.text, static_cast<std::size_t>(batch.end - batch.text), record);
    const auto count = static_cast<std::size_t>(record.dataLength());
    if (length == 0 || record.dataCount < 1 || count > 32 || record.address != batch.position ||
        count > static_cast<std::size_t>(batch.imageEnd - batch.image)) {
      break;
    }
    image.insert(image.end(), record.data.begin(), record.data.begin() + count);
    *batch.addresses++ = batch.lastAddress;
    batch.lastAddress = record.address;
    batch.image += count;
    batch.position += static_cast<std::uint32_t>(count);
    batch.text += length;
  }
  return batch;
}

// Random stretches of lines, most of them following each other, some with
// a gap, another kind, other characters, no data or more than 32 bytes,
// addresses that wrap at 2^32; room for the addresses and the image cut
// short at random. A batch stops where the lines one by one stop, with the
// same addresses, image bytes and position.
TEST_P(KernelBatches, GivesWhatTheLinesGiveOneByOne) {
  std::uint32_t seed = 777;
  const auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return seed >> 8;
  };
  std::size_t takenLines = 0;
  for (int round = 0; round < 400; ++round) {
    std::string text;
    std::uint32_t address = next() % 4 == 0 ? 0xFFFFFF00U + next() % 256 : next() << 4;
    const std::uint32_t start = address;
    for (int i = 0; i < 200; ++i) {
      const int kind = next() % 16 == 0 ? 1 + static_cast<int>(next() % 3) : 3 - round % 3;
      const unsigned addressBytes = static_cast<unsigned>(kind) + 1;
      const unsigned dataBytes = next() % 16 == 0 ? next() % 60 : 16 + (next() % 2) * 16;
      if (next() % 32 == 0) address += next() % 4;
      const std::uint32_t shown = addressBytes == 4 ? address : address & ((1U << (8 * addressBytes)) - 1);
      char head[16];
      std::snprintf(head, sizeof head, "S%d%02X%0*X", kind, dataBytes + addressBytes + 1, 2 * addressBytes, shown);
      text += head;
      for (unsigned b = 0; b < 2 * dataBytes; ++b) text += "0123456789ABCDEFabcdef"[next() % 22];
      if (next() % 64 == 0) text[text.size() - 1 - next() % (2 * dataBytes + 1)] = "G \r\x80"[next() % 4];
      text += next() % 3 == 0 ? "5A\r\n" : "5A\n";
      address += dataBytes;
    }
    text += std::string(128, '\n');  // no line may be read past
    const std::size_t cut = text.size() - 128 + next() % 128;
    {
      const RecordKernel& kernel = recordKernelInUse();
      SCOPED_TRACE(std::string(kernel.name) + " round " + std::to_string(round));
      std::vector<std::uint32_t> addresses(1 + next() % 300);
      std::vector<std::uint8_t> image(32 + next() % 7000 + 32);
      RecordBatch batch;
      batch.text = text.data();
      batch.end = text.data() + cut;
      batch.lastAddress = 12345;
      batch.position = start;
      // As the conversion does: after each stop, the line there the general
      // way, its record setting the position, and the batch again.
      while (batch.text < batch.end && !::testing::Test::HasFailure()) {
        batch.addresses = addresses.data();
        batch.addressesEnd = addresses.data() + addresses.size();
        batch.image = image.data();
        batch.imageEnd = image.data() + image.size() - 32;
        std::vector<std::uint8_t> expectedImage;
        std::vector<std::uint32_t> expectedAddresses(addresses.size());
        RecordBatch expected = batch;
        expected.addresses = expectedAddresses.data();
        expected.addressesEnd = expectedAddresses.data() + expectedAddresses.size();
        expected = takenOneByOne(kernel, expected, expectedImage);
        kernel.batch(batch);
        const auto lines = static_cast<std::size_t>(expected.addresses - expectedAddresses.data());
        if (std::string_view(kernel.name) == "plain") {
          EXPECT_EQ(batch.addresses, addresses.data()) << "the plain kernel takes no batch";
          break;
        }
        takenLines += lines;
        ASSERT_EQ(batch.text - text.data(), expected.text - text.data());
        ASSERT_EQ(batch.addresses - addresses.data(), static_cast<std::ptrdiff_t>(lines));
        EXPECT_TRUE(std::equal(addresses.begin(), addresses.begin() + static_cast<std::ptrdiff_t>(lines),
                               expectedAddresses.begin()));
        EXPECT_EQ(batch.lastAddress, expected.lastAddress);
        EXPECT_EQ(batch.position, expected.position);
        ASSERT_EQ(static_cast<std::size_t>(batch.image - image.data()), expectedImage.size());
        EXPECT_TRUE(std::equal(expectedImage.begin(), expectedImage.end(), image.begin()));
        const std::string_view rest(batch.text, static_cast<std::size_t>(batch.end - batch.text));
        const std::size_t lineEnd = std::min(rest.find('\n'), rest.size() - 1) + 1;
        if (const std::optional<DataRecord> record = decodeRecordLine(rest.substr(0, lineEnd))) {
          batch.lastAddress = record->address;
          batch.position = record->address + static_cast<std::uint32_t>(record->dataLength());
        }
        batch.text += lineEnd;
      }
    }
  }
  if (std::string_view(recordKernelInUse().name) != "plain") {
    EXPECT_GT(takenLines, 4000U) << "the batches took too few lines to show anything";
  }
}

MARVOLIX_ON_EVERY_KERNEL(KernelDecodes);
MARVOLIX_ON_EVERY_KERNEL(KernelBatches);

}  // namespace
}  // namespace marvolix
