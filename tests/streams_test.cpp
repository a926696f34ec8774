// Whole-program tests of the streams: pipes and FIFOs as input and output,
// the standard streams by name, closed or broken, and an input line that
// never ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/test_streams.h"
#include "tests/test_support.h"
#include "tests/tool_run.h"

namespace marvolix::testing {
namespace {

// Reads a FIFO to its end in a second thread. If the tool never opened it
// for writing, finish() opens it itself so that the reader cannot hang.
class FifoReader {
 public:
  explicit FifoReader(fs::path path) : path_(std::move(path)) {
    mkfifo(path_.c_str(), 0644);
    thread_ = std::thread([this] { received_ = readFile(path_); });
  }
  std::string finish() {
    // Closed at once: a reader still draining the tool's last bytes must
    // not wait for this writer too. One blocked in open still gets through.
    const int unblock = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0) close(unblock);
    thread_.join();
    return received_;
  }

 private:
  fs::path path_;
  std::thread thread_;
  std::string received_;
};

TEST_F(Cli, GapIntoAPipeArrivesAsRealZeros) {
  input("in.S28", "S10510000102E7\nS2050F1000033A\n");
  FifoReader pipe(dir_ / "out.bin");
  expectRun(marvolix({"in.S28", "out.bin"}), 0, progressLines({"00000000", "00001000"}));
  EXPECT_TRUE(sameBytes(bytesFromHex("0102") + zeros(0xF1000 - 0x1002) + bytesFromHex("03"), pipe.finish()));
}

TEST_F(Cli, FifoInputIsConvertedLikeAFile) {
  mkfifo((dir_ / "in.S28").c_str(), 0644);
  const Child child = start({"in.S28", "out.bin"});
  std::ofstream(dir_ / "in.S28", std::ios::binary) << kTwoRecords;
  const ToolRun run = checked(finishProgram(child));
  expectRun(run, 0, kTwoRecordsProgress);
  expectFile("out.bin", kTwoRecordsImage);
}

TEST_F(Cli, StandardInputByName) {
  input("in.S28", kTwoRecords);
  ChildSetup streams;
  const std::string path = (dir_ / "in.S28").string();
  streams.stdinPath = path.c_str();
  expectRun(marvolix({"/dev/stdin", "out.bin"}, {}, streams), 0, kTwoRecordsProgress);
  expectFile("out.bin", kTwoRecordsImage);
}

TEST_F(Cli, BrokenPipeOnStandardOutputStillCompletesTheImage) {
  input("in.S28", kTwoRecords);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  ChildSetup streams;
  streams.stdoutFd = ends[1];
  const ToolRun run = marvolix({"in.S28", "out.bin"}, {}, streams);
  close(ends[1]);
  EXPECT_EQ(run.status, 0);
  expectFile("out.bin", kTwoRecordsImage);
}

TEST_F(Cli, ClosedStandardStreamsNeverReachTheImage) {
  if (std::getenv("MARVOLIX_WRAPPER") != nullptr) GTEST_SKIP() << "a wrapper needs the standard streams itself";
  input("in.S28", kTwoRecords);
  ChildSetup streams;
  streams.closeAll = true;
  EXPECT_EQ(marvolix({"in.S28", "out.bin"}, {}, streams).status, 0);
  expectFile("out.bin", kTwoRecordsImage);
}

// A read that a signal interrupts before it takes a byte is made again:
// every other read of the input fails so, and the image is the same.
TEST_F(Cli, InterruptedReadsAreMadeAgain) {
  constexpr std::size_t kImage = 1 << 20;  // read on one thread, in many reads
  input("in.S28", s3Records(kImage, '5'));
  expectRun(marvolix({"in.S28", "out.bin"}, {preloadFaults(), "MARVOLIX_INTERRUPT_READS=1", kAnyLinkOrder}), 0,
            progressLinesOfS3Records(kImage));
  expectFile("out.bin", s3Image(kImage, '5'));
}

TEST_F(Cli, HugeLineWithoutLineFeedKeepsMemoryBounded) {
  input("small.S28", kTwoRecords);
  long baselineKib = 0;
  finishProgram(start({"small.S28", "small.bin"}), &baselineKib);

  const fs::path fifo = dir_ / "huge.S28";
  mkfifo(fifo.c_str(), 0644);
  const Child child = start({"huge.S28", "out.bin"});
  {
    std::ofstream feed(fifo, std::ios::binary);
    const std::string block(1 << 20, 'A');
    feed << "S3";
    for (int i = 0; i < 1024; ++i) feed << block;  // 1 GiB, no line feed
  }
  long peakKib = 0;
  const ToolRun run = checked(finishProgram(child, &peakKib));
  expectRun(run, 0, progressLines({"00000000"}));
  expectFile("out.bin", std::string(0xAA - 5, '\xAA'));  // count AA, all digits A
  EXPECT_LT(peakKib - baselineKib, 4096) << "peak " << peakKib << " KiB against " << baselineKib << " KiB";
}

}  // namespace
}  // namespace marvolix::testing
