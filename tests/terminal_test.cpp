// Whole-program tests on a terminal: what a person sees of the progress
// lines, the line ends and the names in messages, against the bytes that
// redirected output keeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/test_support.h"
#include "tests/tool_run.h"

namespace marvolix::testing {
namespace {

constexpr std::size_t kProgressLine = 19;  // "address = XXXXXXXX\r"

// A pseudo-terminal in raw mode, so that bytes arrive as written.
struct Terminal {
  int master = -1;
  int device = -1;
  Terminal() {
    if (openpty(&master, &device, nullptr, nullptr, nullptr) != 0) return;
    struct termios raw {};
    tcgetattr(device, &raw);
    cfmakeraw(&raw);
    tcsetattr(device, TCSANOW, &raw);
  }
  // What arrives within `milliseconds`, or until the other side is gone.
  std::string readFor(int milliseconds) {
    std::string shown;
    char block[65536];
    struct pollfd ready {
      master, POLLIN, 0
    };
    while (poll(&ready, 1, milliseconds) > 0) {
      const ssize_t got = read(master, block, sizeof block);
      if (got <= 0) break;
      shown.append(block, static_cast<std::size_t>(got));
    }
    return shown;
  }
  // The next `count` bytes, or what arrived of them within `milliseconds`.
  std::string readBytes(std::size_t count, int milliseconds) {
    std::string shown;
    char block[4096];
    struct pollfd ready {
      master, POLLIN, 0
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (shown.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t got = read(master, block, std::min(sizeof block, count - shown.size()));
      if (got <= 0) break;
      shown.append(block, static_cast<std::size_t>(got));
    }
    return shown;
  }
  // The device as a child's standard output.
  ChildSetup asStdout() const {
    ChildSetup streams;
    streams.stdoutFd = device;
    return streams;
  }
  // Once a child holds the device: closes this side's copy, so that the
  // reads end when the child is done, and returns what it showed.
  std::string shownToTheEnd(int milliseconds) {
    close(device);
    device = -1;
    return readFor(milliseconds);
  }
  ~Terminal() {
    if (master >= 0) close(master);
    if (device >= 0) close(device);
  }
};

// On a terminal a person sees the newest line at most every few hundredths
// of a second, and the last address stays on its own line at the end; the
// lines shown are the run's own, in order. Redirected, every line arrives,
// and the output ends on a bare carriage return.
TEST_F(Cli, TerminalShowsTheNewestLineAndEndsItsLine) {
  std::string text;
  std::string expected;
  for (int i = 0; i < 30000; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "S1050%03X00AA%02X\n", i % 4096, i % 256);
    text += line;
    char shown[32];
    std::snprintf(shown, sizeof shown, "address = %08X\r", i == 0 ? 0 : (i - 1) % 4096);
    expected += shown;
  }
  input("in.S28", text);
  Terminal terminal;
  ASSERT_GE(terminal.device, 0);
  const Child child = start({"in.S28", "out.bin"}, terminal.asStdout());
  const std::string shown = terminal.shownToTheEnd(10000);
  EXPECT_EQ(checked(finishProgram(child)).status, 0);
  ASSERT_TRUE(shown.starts_with(expectedBanner()));
  const std::string lines = shown.substr(expectedBanner().size());
  EXPECT_TRUE(lines.ends_with(expected.substr(expected.size() - kProgressLine) + "\n"))
      << "the last address, then a line end: " << lines.substr(lines.size() > 40 ? lines.size() - 40 : 0);
  std::size_t from = 0;
  std::size_t count = 0;
  for (std::size_t at = 0; at + kProgressLine < lines.size(); at += kProgressLine, ++count) {
    const std::size_t found = expected.find(lines.substr(at, kProgressLine), from);
    ASSERT_NE(found, std::string::npos) << "shown line " << count << " is no later line of the run";
    from = found + kProgressLine;
  }
  EXPECT_LT(count, 3000U) << "lines that would be overwritten unseen are not written";

  const ToolRun redirected = marvolix({"in.S28", "out.bin"});
  expectRun(redirected, 0, expected);
}

// Lines that trickle in through a pipe are shown as they come, not once a
// whole block of input has arrived.
TEST_F(Cli, TerminalShowsEachLineAsItArrives) {
  Terminal terminal;
  ASSERT_GE(terminal.device, 0);
  const fs::path fifo = dir_ / "in.S28";
  mkfifo(fifo.c_str(), 0644);
  const Child child = start({"in.S28", "out.bin"}, terminal.asStdout());
  const int feed = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(feed, 0);
  // Each line must be shown while the input stays open; the time allowed is
  // generous, as the test may share a slow machine.
  EXPECT_TRUE(sameBytes(expectedBanner(), terminal.readBytes(expectedBanner().size(), 5000)));
  const char* lines[] = {"S1050000AABB95\n", "S1050002CCDD3F\n", "S9030000FC\n"};
  const char* progressAfter[] = {"address = 00000000\r", "address = 00000000\r", "address = 00000002\r"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(lines[i]);
    writeAllTo(feed, lines[i]);
    EXPECT_EQ(terminal.readBytes(std::strlen(progressAfter[i]), 5000), progressAfter[i])
        << "the line was not shown while the input stayed open";
  }
  close(feed);
  EXPECT_EQ(terminal.readBytes(1, 5000), "\n") << "the run ends its line";
  EXPECT_EQ(checked(finishProgram(child)).status, 0);
  expectFile("out.bin", bytesFromHex("AABBCCDD"));
}

// The line end after the last progress line is the terminal's only: a run
// that showed no line (an empty input) adds none, and one that showed a
// line adds exactly one.
TEST_F(Cli, TerminalGetsALineEndOnlyAfterProgress) {
  const struct {
    const char* rule;
    std::string records;
    std::string shown;  // after the banner, byte for byte
  } cases[] = {
      {"empty input", "", ""},
      {"one record", "S1050000AABB95\n", "address = 00000000\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    input("in.S28", c.records);
    Terminal terminal;
    ASSERT_GE(terminal.device, 0);
    const Child child = start({"in.S28", "out.bin"}, terminal.asStdout());
    const std::string shown = terminal.shownToTheEnd(5000);
    EXPECT_EQ(checked(finishProgram(child)).status, 0);
    EXPECT_TRUE(sameBytes(expectedBanner() + c.shown, shown));
  }
}

// A name's control characters could drive the terminal; there they are
// shown escaped, while redirected output keeps every byte.
TEST_F(Cli, ControlCharactersInNamesAreEscapedOnATerminal) {
  const std::string name = "fw\x1b[2J\x7f\x01.S28";
  Terminal terminal;
  ASSERT_GE(terminal.device, 0);
  const Child child = start({name, "o"}, terminal.asStdout());
  const std::string shown = terminal.shownToTheEnd(5000);
  EXPECT_EQ(checked(finishProgram(child)).status, 1);
  EXPECT_TRUE(shown.ends_with("Open Error at fw\\x1B[2J\\x7F\\x01.S28\n")) << shown.substr(shown.size() - 40);

  expectRun(marvolix({name, "o"}), 1, "Open Error at " + name + "\n");
}

// On a terminal a message after progress lines stands on a line of its own;
// redirected output keeps its bytes.
TEST_F(Cli, MessageAfterProgressShowsAloneOnATerminal) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "S1050000AABB95\n";
  input("in.S28", text);
  const std::vector<std::string> failing = {preloadFaults(), "MARVOLIX_FAIL_AFTER=150000", kAnyLinkOrder};
  Terminal terminal;
  ASSERT_GE(terminal.device, 0);
  const Child child = start({"in.S28", "o"}, terminal.asStdout(), failing);
  const std::string shown = terminal.shownToTheEnd(10000);
  EXPECT_EQ(checked(finishProgram(child)).status, 1);
  EXPECT_TRUE(shown.ends_with("address = 00000000\r\nRead Error at in.S28\n"))
      << shown.substr(shown.size() > 60 ? shown.size() - 60 : 0);

  const ToolRun redirected = marvolix({"in.S28", "o"}, failing);
  EXPECT_TRUE(redirected.out.ends_with("address = 00000000\r\nRead Error at in.S28\n"));
}

}  // namespace
}  // namespace marvolix::testing
