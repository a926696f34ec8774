/*
 * Checks the exact bytes that a sequence of records turns into, and that a failed write or seek
 * reaches the caller. Records are built by hand and handed to a writer, usually through writeAll,
 * which makes the writer, adds them in order and finishes the image. The stream below is a
 * temporary file, one that fails on purpose, or one that notes which thread writes. One table of
 * cases runs twice, with zeros written out and with holes allowed, since both must read back
 * alike.
 */
#include "convert/image_writer.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "tests/test_streams.h"
#include "tests/test_support.h"

namespace marvolix {
namespace {

using testing::bytesFromHex;
using testing::contentsOf;
using testing::sameBytes;
using testing::zeros;

// The bytes must fit in record.data, as nothing here checks their number; the longest given is
// 256. A literal passed as `bytes` becomes a string only up to its first zero byte, so data
// holding zeros comes from bytesFromHex or from a string of stated length.
DataRecord dataAt(std::uint32_t address, const std::string& bytes) {
  DataRecord record;
  record.kind = RecordKind::S3;
  record.address = address;
  record.dataCount = static_cast<std::int16_t>(bytes.size());
  std::memcpy(record.data.data(), bytes.data(), bytes.size());
  return record;
}

// The count is set after dataAt has made it 0, so that a record can also carry a negative one,
// such as the -1 in the table.
DataRecord emptyAt(std::uint32_t address, int count = 0) {
  DataRecord record = dataAt(address, "");
  record.dataCount = static_cast<std::int16_t>(count);
  return record;
}

// Blocks are written in a second thread, so a failure shows at a later
// addRecord or at finishImage; either way the run must learn of it.
bool writeAll(ImageOutput output, const std::vector<DataRecord>& records, std::size_t bufferSize = kDefaultWriteBlock) {
  // The writer lives only in this call, so it is destroyed before the caller closes the stream.
  ImageWriter writer = makeImageWriter(output, bufferSize);
  for (const DataRecord& record : records) {
    if (!addRecord(writer, record)) return false;
  }
  return finishImage(writer);
}

// The image that `records` give in a temporary file.
std::string convertRecords(const std::vector<DataRecord>& records, bool mayLeaveHoles = false) {
  // A temporary file is an empty regular file, as mayLeaveHoles requires. The check below is an
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  std::FILE* file = std::tmpfile();
  EXPECT_TRUE(writeAll(ImageOutput{file, mayLeaveHoles}, records));
  std::string image = contentsOf(file);
  std::fclose(file);
  return image;
}

struct ImageCase {
  const char* rule;
  std::vector<DataRecord> records;
  std::string expected;
};

// Must stand before kImageCases, which copies it: within one source file such objects are
// initialized in the order they are defined.
const std::string k16 = bytesFromHex("00112233445566778899AABBCCDDEEFF");

// A gap is the record's address less the running position, not less the previous record's own end.
// Out of order: 4 bytes at 16 move the position to 20, 4 more at address 0 move it to 24, so the
// record at 32 needs 8 zeros. The position wraps at 2^32: 4 bytes at 0xFFFFFFFE leave it at 2, so
// 0x10 needs 14 zeros; 4 bytes at 0xFFFFFFFC leave it at 0, which means no base, so 0x100 follows
// with no zeros.
const ImageCase kImageCases[] = {
    {"no records: empty image", {}, ""},
    {"contiguous records", {dataAt(0, k16), dataAt(16, k16)}, k16 + k16},
    {"gap filled with zeros",
     {dataAt(0x20000, "\x01\x02\x03\x04"), dataAt(0x20010, "\x05\x06\x07\x08")},
     bytesFromHex("01020304") + zeros(12) + bytesFromHex("05060708")},
    {"addresses compare unsigned",
     {dataAt(0x80000000, "\x01\x02\x03\x04"), dataAt(0x80000004, "\x05\x06\x07\x08")},
     bytesFromHex("0102030405060708")},
    {"lower address appended",
     {dataAt(0x1000, "\x01\x02\x03\x04"), dataAt(0x1000 - 128, "\x05\x06\x07\x08")},
     bytesFromHex("0102030405060708")},
    {"overlap appended",
     {dataAt(0, bytesFromHex("0102030405060708")), dataAt(4, bytesFromHex("AABBCCDD"))},
     bytesFromHex("0102030405060708AABBCCDD")},
    {"out of order, later gap measured from the end",
     {dataAt(16, "\x01\x01\x01\x01"), dataAt(0, "\x02\x02\x02\x02"), dataAt(32, "\x03\x03\x03\x03")},
     bytesFromHex("01010101 02020202") + zeros(8) + bytesFromHex("03030303")},
    {"record without data fixes the base",
     {emptyAt(0x4000), dataAt(0x4004, "\xAA\xBB")},
     zeros(4) + bytesFromHex("AABB")},
    {"record without data at 0 fixes nothing", {emptyAt(0), dataAt(16, "\xAA\xBB")}, bytesFromHex("AABB")},
    {"negative count also fills a gap",
     {dataAt(0, "\x01\x02"), emptyAt(256, -1), dataAt(256, "\x03")},
     bytesFromHex("0102") + zeros(254) + bytesFromHex("03")},
    {"base 0 with data: gaps still count",
     {dataAt(0, "\x01\x02\x03\x04"), dataAt(8, "\x05")},
     bytesFromHex("01020304") + zeros(4) + bytesFromHex("05")},
    {"wrap after 0xFFFFFFFF: next record is a new base",
     {dataAt(0xFFFFFFFC, "\x01\x02\x03\x04"), dataAt(0x100, "\x05\x06")},
     bytesFromHex("010203040506")},
    {"wrap inside a record: position counts on from 0",
     {dataAt(0xFFFFFFFE, "\x01\x02\x03\x04"), dataAt(0x10, "\x05")},
     bytesFromHex("01020304") + zeros(14) + bytesFromHex("05")},
    {"gap one short of the hole threshold",
     {dataAt(0x100, "\x01"), dataAt(0x100 + kHoleThreshold, "\x02")},
     bytesFromHex("01") + zeros(kHoleThreshold - 1) + bytesFromHex("02")},
    {"gap at the hole threshold",
     {dataAt(0x100, "\x01"), dataAt(0x101 + kHoleThreshold, "\x02")},
     bytesFromHex("01") + zeros(kHoleThreshold) + bytesFromHex("02")},
    {"gap one past the hole threshold",
     {dataAt(0x100, "\x01"), dataAt(0x102 + kHoleThreshold, "\x02")},
     bytesFromHex("01") + zeros(kHoleThreshold + 1) + bytesFromHex("02")},
    {"gap longer than one write block",
     {dataAt(0x100, "\x01"), dataAt(0x100 + 600000, "\x02")},
     bytesFromHex("01") + zeros(599999) + bytesFromHex("02")},
};

TEST(ImageWriter, RecordSequencesGiveExactBytes) {
  for (const ImageCase& c : kImageCases) {
    SCOPED_TRACE(c.rule);
    EXPECT_TRUE(sameBytes(c.expected, convertRecords(c.records)));
  }
}

// Only the last three cases have gaps long enough to be skipped: 65536, 65537 and 599999 bytes.
// The case just before them, at 65535, stays one below the threshold. A hole reads back as zeros,
// so the expected bytes do not change.
TEST(ImageWriter, HolesReadBackAsTheSameBytes) {
  for (const ImageCase& c : kImageCases) {
    SCOPED_TRACE(c.rule);
    EXPECT_TRUE(sameBytes(c.expected, convertRecords(c.records, true)));
  }
}

TEST(ImageWriter, LongGapOnRegularFileLeavesAHole) {
  std::FILE* file = std::tmpfile();
  ASSERT_TRUE(writeAll(ImageOutput{file, true}, {dataAt(0, "\x01"), dataAt(64 * 1024 * 1024, "\x02")}));
  struct stat info {};
  ASSERT_EQ(fstat(fileno(file), &info), 0);
  // The byte at 64 MiB is the last one, hence the 1 on top. The size counts holes, so it cannot
  // tell them from written zeros; the allocated blocks, in units of 512 bytes, can.
  EXPECT_EQ(info.st_size, 64 * 1024 * 1024 + 1);
  EXPECT_LT(info.st_blocks * 512, 1024 * 1024) << "the gap was written as real zeros";
  std::fclose(file);
}

TEST(ImageWriter, ImageEndingInAGapHasItsFullLength) {
  // Two bytes at 0x1000 leave the position at 0x1002, so 999998 zeros are due and no data follows
  // them. Seeking past the end does not lengthen a file by itself: a writer that only seeked would
  // leave 2 bytes.
  const std::string image = convertRecords({dataAt(0x1000, "\x01\x02"), emptyAt(0x1000 + 1000000)}, true);
  EXPECT_TRUE(sameBytes(bytesFromHex("0102") + zeros(999998), image));
}

TEST(ImageWriter, FailedWritesAreReported) {
  // 8 and 9 bytes make an image of 17, one more than the largest capacity below, where only the
  // last byte finds no room.
  const std::vector<DataRecord> records = {dataAt(0, "\x01\x02\x03\x04\x05\x06\x07\x08"),
                                           dataAt(8, "\x01\x02\x03\x04\x05\x06\x07\x08\x09")};
  for (std::size_t capacity : {0, 10, 16}) {
    for (std::size_t bufferSize : {8, 4096}) {
      SCOPED_TRACE(std::to_string(capacity) + " bytes fit, blocks of " + std::to_string(bufferSize));
      std::FILE* full = testing::failingWriter(capacity);
      EXPECT_FALSE(writeAll(ImageOutput{full, false}, records, bufferSize));
      std::fclose(full);
    }
  }
  // The counterpart with room for the whole image: it shows that the failures above come from the
  // capacity and not from the stream itself.
  std::FILE* roomy = testing::failingWriter(17);
  EXPECT_TRUE(writeAll(ImageOutput{roomy, false}, records, 8)) << "the stream had room for all 17 bytes";
  std::fclose(roomy);
}

TEST(ImageWriter, FailedSeekIsReported) {
  std::FILE* pipeLike = testing::failingWriter(1 << 20, false);
  // The gap of 1048575 bytes is far over the threshold, so with holes allowed the writer seeks, on
  // a stream that cannot.
  EXPECT_FALSE(writeAll(ImageOutput{pipeLike, true}, {dataAt(0, "\x01"), dataAt(1 << 20, "\x02")}, 4096));
  std::fclose(pipeLike);
}

// A failed write ends the run at once, whichever thread writes: at most the
// blocks in flight are added after it, never the rest of the input.
TEST(ImageWriter, FailedWriteStopsTheRecordsSoon) {
  // 250 does not divide 4096, so records also straddle the ends of blocks.
  const std::string bytes(250, '\x5A');
  for (const bool mainThreadOnly : {false, true}) {
    SCOPED_TRACE(mainThreadOnly ? "written on the caller's thread" : "written behind");
    std::FILE* full = testing::failingWriter(3 * 4096);
    ImageWriter writer = makeImageWriter(ImageOutput{full, false, mainThreadOnly}, 4096);
    std::size_t added = 0;
    // The limit of 10000 records, 2.5 million bytes, ends the loop if the failure never shows.
    // `added` counts only records that were taken, as the one refused ends the loop first.
    while (added < 10000 && addRecord(writer, dataAt(static_cast<std::uint32_t>(added * bytes.size()), bytes))) {
      ++added;
    }
    EXPECT_LT(added * bytes.size(), 8 * 4096U) << "records went on being taken after the write failed";
    // The failure must stay known: finishImage reports it again although addRecord has already
    // returned false.
    EXPECT_FALSE(finishImage(writer));
    std::fclose(full);
  }
}

// A seek that fails on the writing thread, on the block before the last, is
// still reported by finishImage: the seek fails slowly, so that the last
// block has been handed over by then.
TEST(ImageWriter, FailedSeekOnTheWritingThreadIsReported) {
  std::vector<DataRecord> records;
  const std::string bytes(256, '\x11');
  for (std::uint32_t i = 0; i < 64; ++i) records.push_back(dataAt(0x1000 + i * 256, bytes));  // 4 blocks
  // The gap of 131072 bytes is twice the threshold. Even with those zeros written, the image would
  // take 147457 bytes, well within the stream's 1 MiB, so only the seek can fail.
  records.push_back(dataAt(0x1000 + 64 * 256 + 2 * kHoleThreshold, "\x22"));
  for (const bool mainThreadOnly : {false, true}) {
    SCOPED_TRACE(mainThreadOnly ? "written on the caller's thread" : "written behind");
    std::FILE* pipeLike = testing::failingWriter(1 << 20, false, nullptr, true);
    EXPECT_FALSE(writeAll(ImageOutput{pipeLike, true, mainThreadOnly}, records, 4096));
    std::fclose(pipeLike);
  }
}

TEST(ImageWriter, ZerosIntoAnUnseekableOutputAreWritten) {
  std::string arrived;
  std::FILE* pipeLike = testing::failingWriter(1 << 20, false, &arrived);
  // The gap is long enough for a hole, but mayLeaveHoles is false, so the zeros have to arrive as
  // bytes.
  EXPECT_TRUE(writeAll(ImageOutput{pipeLike, false}, {dataAt(0, "\x01"), dataAt(600000, "\x02")}, 4096));
  std::fclose(pipeLike);
  EXPECT_TRUE(sameBytes(bytesFromHex("01") + zeros(599999) + bytesFromHex("02"), arrived));
}

// A stream that keeps what it is given and which thread gave each part.
struct WatchedWrites {
  // Guards the two members below, as writes may come from the caller and from the writing thread.
  std::mutex mutex;
  std::string bytes;
  std::vector<pthread_t> writers;
};

// The write callback of fopencookie, whose cookie must be a WatchedWrites. Returning the full size
// tells the stream that nothing is left to write.
ssize_t watchedWrite(void* cookie, const char* bytes, std::size_t size) {
  auto& watched = *static_cast<WatchedWrites*>(cookie);
  const std::lock_guard<std::mutex> lock(watched.mutex);
  watched.bytes.append(bytes, size);
  watched.writers.push_back(pthread_self());
  return static_cast<ssize_t>(size);
}

// On one processor a writing thread would only take turns with the caller:
// the caller writes every block, and the image is the same. With more, the
// blocks after the first two go to the thread.
TEST(ImageWriter, OnOneProcessorTheCallerWritesEveryBlock) {
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "needs two processors to tell the paths apart";
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first processor that the thread may already use, since one outside that set could be
  // refused.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  std::vector<DataRecord> records;
  std::string expected;
  for (std::uint32_t i = 0; i < 8 * 16; ++i) {  // 8 blocks of 4096 bytes
    // A different byte value for each of the 128 records, so that blocks written out of order or
    // twice would show.
    const std::string bytes(256, static_cast<char>(i));
    records.push_back(dataAt(0x1000 + i * 256, bytes));
    expected += bytes;
  }
  for (const bool oneProcessor : {true, false}) {
    SCOPED_TRACE(oneProcessor ? "on one processor" : "on several");
    // Set before writeAll makes its writer; a thread started later inherits this affinity.
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), oneProcessor ? &one : &before), 0);
    WatchedWrites watched;
    std::FILE* stream = fopencookie(&watched, "wb", cookie_io_functions_t{nullptr, watchedWrite, nullptr, nullptr});
    // Without a buffer, bytes reach watchedWrite on the thread that wrote them. With one, a later
    // flush by the caller could pass them on and be noted in its place.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    const bool written = writeAll(ImageOutput{stream, false}, records, 4096);
    // Restored before the checks on the image, so that a failure there leaves the later tests
    // their processors.
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof before, &before), 0);
    std::fclose(stream);
    EXPECT_TRUE(written);
    EXPECT_TRUE(sameBytes(expected, watched.bytes));
    std::size_t onCaller = 0;
    for (const pthread_t writer : watched.writers) onCaller += pthread_equal(writer, pthread_self()) ? 1 : 0;
    if (oneProcessor) {
      EXPECT_EQ(onCaller, watched.writers.size()) << "a block was written on another thread";
    } else {
      // Strictly fewer is enough, as the caller may write the first blocks itself.
      EXPECT_LT(onCaller, watched.writers.size()) << "no writing thread ran";
    }
  }
}

}  // namespace
}  // namespace marvolix
