// Whole-program tests of where the image goes: outputs that cannot be
// replaced (mount points, append-only directories and files), the input
// put at the output's name mid-run, and the cleanup's signals and threads.
// Runs the built tool; some rows need root (mount, chattr) and skip loudly
// where the system refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "tests/test_streams.h"
#include "tests/test_support.h"
#include "tests/tool_run.h"

namespace marvolix::testing {
namespace {

// "S1" lines of 16 bytes each from address 0: `count` records, `byte` in all.
std::string s1Records(std::size_t count, const char* byte = "AA") {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned address = static_cast<unsigned>(i * 16) & 0xFFFF;
    unsigned sum = 0x13 + (address >> 8) + (address & 0xFF);
    char line[64];
    std::snprintf(line, sizeof line, "S113%04X", address);
    text += line;
    for (int b = 0; b < 16; ++b) {
      text += byte;
      sum += static_cast<unsigned>(std::strtoul(byte, nullptr, 16));
    }
    std::snprintf(line, sizeof line, "%02X\n", ~sum & 0xFF);
    text += line;
  }
  return text;
}

// The Cli fixture, with an input open to every user, and the mounts and
// file flags a test made undone after it.
class OutputMethodRun : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    if (HasFatalFailure()) return;
    fs::permissions(dir_, fs::perms::all);  // nobody's runs too
    writeFile(dir_ / "in.S28", "S1050000AABB95\n");
  }
  void TearDown() override {
    for (const fs::path& mounted : mounted_) umount2(mounted.c_str(), MNT_DETACH);
    for (const fs::path& path : appendOnly_) std::system(("chattr -a -i '" + path.string() + "' 2>/dev/null").c_str());
    Cli::TearDown();
  }

  // Whether a run asNobody runs as another user, or as this one when the
  // tests do not run as root.
  bool nobodyRuns() { return geteuid() != 0 || nobodyCanRunIn(dir_); }

  bool chattr(const char* flag, const fs::path& path) {
    if (std::system(("chattr " + std::string(flag) + " '" + path.string() + "' 2>/dev/null").c_str()) != 0) {
      return false;
    }
    appendOnly_.push_back(path);
    return true;
  }

  // A FIFO as the input, held open for writing by the test, so that the run
  // waits mid-way until the test writes more or closes it.
  int fifoInput(const std::string& name) {
    EXPECT_EQ(mkfifo((dir_ / name).c_str(), 0644), 0);
    return open((dir_ / name).c_str(), O_RDWR | O_CLOEXEC);  // never blocks; the tool finds a writer
  }

  // The run has made its hidden temporary file beside `name`.
  std::string waitForHiddenName() {
    for (int tries = 0; tries < 2000; ++tries) {
      for (const std::string& name : namesHere()) {
        if (name.rfind(".", 0) == 0) return name;
      }
      usleep(1000);
    }
    return "";
  }

  // The run has read everything written to the FIFO `writer`, so it has
  // opened its output and waits for more.
  static bool waitUntilRead(int writer) {
    for (int tries = 0; tries < 5000; ++tries) {
      int unread = -1;
      if (ioctl(writer, FIONREAD, &unread) == 0 && unread == 0) return true;
      usleep(1000);
    }
    return false;
  }

  std::vector<fs::path> mounted_;
  std::vector<fs::path> appendOnly_;
};

const std::string kImage = bytesFromHex("AABB");

TEST_F(OutputMethodRun, BindMountedFileGetsTheImage) {
  fs::create_directory(dir_ / "container");
  writeFile(dir_ / "host.bin", "the host's earlier image");
  writeFile(dir_ / "container" / "fw.bin", "");
  if (mount((dir_ / "host.bin").c_str(), (dir_ / "container" / "fw.bin").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "NOT TESTED: mount --bind is not permitted here (" << std::strerror(errno) << ")";
  }
  mounted_.push_back(dir_ / "container" / "fw.bin");
  const ToolRun run = marvolix({"in.S28", "container/fw.bin"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(sameBytes(kImage, readFile((dir_ / "host.bin").string())));
  EXPECT_EQ(namesHere("container"), std::set<std::string>{"fw.bin"});
}

// Rows: the output in an append-only directory, or an output that cannot
// be emptied.
struct AppendOnlyCase {
  const char* rule;
  bool earlier;          // an earlier out.bin
  const char* fileFlag;  // chattr on out.bin, or nullptr
  bool asNobody;
  int status;
  const char* ending;  // the end of standard output
};

TEST_F(OutputMethodRun, AppendOnlyAndImmutable) {
  const AppendOnlyCase cases[] = {
      {"a new name in an append-only directory", false, nullptr, false, 0, "address = 00000000\r"},
      {"a new name there, as another user", false, nullptr, true, 0, "address = 00000000\r"},
      {"an earlier file in an append-only directory", true, nullptr, false, 0, "address = 00000000\r"},
      {"an earlier file there, as another user", true, nullptr, true, 0, "address = 00000000\r"},
      {"an append-only earlier file", true, "+a", false, 1, "Write File Open Error at box/out.bin\n"},
      {"an immutable earlier file", true, "+i", false, 1, "Write File Open Error at box/out.bin\n"},
  };
  const std::string earlier = "the earlier image, longer than the new one";
  const bool otherUserRuns = nobodyRuns();
  for (const AppendOnlyCase& c : cases) {
    SCOPED_TRACE(c.rule);
    if (c.asNobody && !otherUserRuns) {
      std::cout << "NOT TESTED: " << c.rule << ": an unprivileged user cannot run " << MARVOLIX_BINARY << "\n";
      continue;
    }
    const fs::path box = dir_ / "box";
    std::system(("chattr -a -i '" + box.string() + "' '" + (box / "out.bin").string() + "' 2>/dev/null").c_str());
    fs::remove_all(box);
    fs::create_directory(box);
    fs::permissions(box, fs::perms::all);
    if (c.earlier) {
      writeFile(box / "out.bin", earlier);
      fs::permissions(box / "out.bin", fs::perms::all);
    }
    if (c.fileFlag != nullptr && !chattr(c.fileFlag, box / "out.bin")) {
      GTEST_SKIP() << "NOT TESTED: the file system refuses chattr " << c.fileFlag;
    }
    if (!chattr("+a", box)) GTEST_SKIP() << "NOT TESTED: the file system refuses chattr +a";
    ChildSetup how;
    how.asNobody = c.asNobody;
    const ToolRun run = marvolix({"in.S28", "box/out.bin"}, {}, how);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(run.out.ends_with(c.ending)) << run.out.substr(run.out.size() > 40 ? run.out.size() - 40 : 0);
    EXPECT_TRUE(sameBytes(c.status == 0 ? kImage : earlier, readFile((box / "out.bin").string())));
    EXPECT_EQ(namesHere("box"), std::set<std::string>{"out.bin"}) << "nothing may be left beside it";
  }
}

TEST_F(OutputMethodRun, ReadOnlyInputAsItsOwnOutputIsTheSameFile) {
  fs::permissions(dir_ / "in.S28", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  if (!nobodyRuns()) GTEST_SKIP() << "NOT TESTED: an unprivileged user cannot run " << MARVOLIX_BINARY;
  ChildSetup how;
  how.asNobody = true;
  for (const char* output : {"in.S28", "./in.S28"}) {
    const ToolRun run = marvolix({"in.S28", output}, {}, how);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.ends_with(std::string("Same File Error at ") + output + "\n")) << run.out;
  }
  EXPECT_EQ(readFile((dir_ / "in.S28").string()), "S1050000AABB95\n");
}

// Rows: how the output is written, and how the input reaches its name
// while the run waits for more input.
struct MovedCase {
  const char* rule;
  bool inPlace;  // out.bin has a second hard link
  bool byLink;   // a hard link to the input put at the name, else a rename
};

TEST_F(OutputMethodRun, InputPutAtTheNameMidRunIsTheSameFile) {
  const MovedCase cases[] = {
      {"replaced, the input renamed onto the name", false, false},
      {"replaced, the input hard-linked at the name", false, true},
      {"in place, the input renamed onto the name", true, false},
      {"in place, the input hard-linked at the name", true, true},
  };
  for (const MovedCase& c : cases) {
    SCOPED_TRACE(c.rule);
    fs::remove(dir_ / "out.bin");
    fs::remove(dir_ / "other.bin");
    fs::remove(dir_ / "fifo.S28");
    writeFile(dir_ / "out.bin", "the earlier image");
    if (c.inPlace) fs::create_hard_link(dir_ / "out.bin", dir_ / "other.bin");
    const int writer = fifoInput("fifo.S28");
    ASSERT_GE(writer, 0);
    const Child child = start({"fifo.S28", "out.bin"});
    const std::string first = "S1050000AABB95\n";
    ASSERT_EQ(write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_TRUE(waitUntilRead(writer)) << "the run does not read its input";
    if (c.byLink) {
      fs::remove(dir_ / "out.bin");
      fs::create_hard_link(dir_ / "fifo.S28", dir_ / "out.bin");
    } else {
      fs::rename(dir_ / "fifo.S28", dir_ / "out.bin");
    }
    close(writer);
    const ToolRun run = checked(finishProgram(child));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.ends_with("Same File Error at out.bin\n"))
        << run.out.substr(run.out.size() > 40 ? run.out.size() - 40 : 0);
    EXPECT_TRUE(fs::is_fifo(dir_ / "out.bin")) << "the name must still lead to the input";
    if (c.inPlace) {
      EXPECT_EQ(readFile((dir_ / "other.bin").string()), "") << "emptied, as after a failure";
    }
    for (const std::string& name : namesHere()) EXPECT_NE(name[0], '.') << "left: " << name;
  }
}

// Rows: how a run with a hidden temporary name ends while another file has
// been put under that name; the cleanup must leave that file alone.
TEST_F(OutputMethodRun, CleanupRemovesOnlyItsOwnHiddenFile) {
  for (const bool bySignal : {true, false}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "a write error");
    fs::remove(dir_ / "fifo.S28");
    writeFile(dir_ / "out.bin", "the earlier image");
    const int writer = fifoInput("fifo.S28");
    ASSERT_GE(writer, 0);
    ChildSetup how;
    const std::vector<std::string> faults = {preloadFaults(), kAnyLinkOrder, "MARVOLIX_NO_TMPFILE=1"};
    how.fileSizeLimit = 64 * 1024;
    const Child child = start({"fifo.S28", "out.bin"}, how, faults);
    const std::string hidden = waitForHiddenName();
    ASSERT_FALSE(hidden.empty()) << "no hidden temporary name appeared";
    writeFile(dir_ / "planted", "someone else's file");
    fs::rename(dir_ / "planted", dir_ / hidden);
    if (bySignal) {
      kill(child.pid, SIGTERM);
    } else {
      const std::string records = s1Records(8192);  // 128 KiB, past the file size limit
      ASSERT_EQ(write(writer, records.data(), records.size()), static_cast<ssize_t>(records.size()));
    }
    close(writer);
    const ToolRun run = checked(finishProgram(child));
    EXPECT_EQ(run.status, bySignal ? 128 + SIGTERM : 1);
    EXPECT_EQ(readFile((dir_ / hidden).string()), "someone else's file");
    EXPECT_EQ(readFile((dir_ / "out.bin").string()), "the earlier image");
    fs::remove(dir_ / hidden);
  }
}

// Rows: signals without a default handler of their own, real-time ones
// among them, sent while the run waits.
TEST_F(OutputMethodRun, EveryTerminatingSignalCleansUp) {
  for (const int signalNumber : {SIGTERM, SIGUSR2, SIGRTMIN, SIGRTMIN + 3, SIGRTMAX}) {
    for (const bool inPlace : {false, true}) {
      SCOPED_TRACE(std::string(inPlace ? "in place, " : "replaced, ") + "signal " + std::to_string(signalNumber));
      fs::remove(dir_ / "fifo.S28");
      fs::remove(dir_ / "other.bin");
      writeFile(dir_ / "out.bin", "the earlier image");
      if (inPlace) fs::create_hard_link(dir_ / "out.bin", dir_ / "other.bin");
      const int writer = fifoInput("fifo.S28");
      const std::vector<std::string> faults = {preloadFaults(), kAnyLinkOrder, "MARVOLIX_NO_TMPFILE=1"};
      const Child child = start({"fifo.S28", "out.bin"}, {}, faults);
      const std::string records = s1Records(64);
      ASSERT_EQ(write(writer, records.data(), records.size()), static_cast<ssize_t>(records.size()));
      if (!inPlace) {
        ASSERT_FALSE(waitForHiddenName().empty());
      }
      ASSERT_TRUE(waitUntilRead(writer)) << "the run does not read its input";
      kill(child.pid, signalNumber);
      const ToolRun run = checked(finishProgram(child));
      close(writer);
      EXPECT_EQ(run.status, 128 + signalNumber);
      EXPECT_EQ(readFile((dir_ / "out.bin").string()), inPlace ? "" : "the earlier image");
      for (const std::string& name : namesHere()) EXPECT_NE(name[0], '.') << "left: " << name;
    }
  }
}

// A signal raised inside the link or the rename is held until that step is
// done: the link is then removed again, the rename shows the new image. In
// place, one raised as the image or the earlier file is closed is held until
// the last close is done, and the file holds the complete image.
TEST_F(OutputMethodRun, SignalsAreHeldAroundLinkRenameAndLastClose) {
  struct Row {
    const char* fault;
    bool inPlace;
    const char* shown;
  } rows[] = {{"MARVOLIX_SIGNAL_IN_LINK=1", false, "the earlier image"},
              {"MARVOLIX_SIGNAL_IN_RENAME=1", false, nullptr},
              {"MARVOLIX_SIGNAL_IN_CLOSE=1", true, nullptr}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    fs::remove(dir_ / "other.bin");
    writeFile(dir_ / "out.bin", "the earlier image");
    if (row.inPlace) fs::create_hard_link(dir_ / "out.bin", dir_ / "other.bin");
    const std::vector<std::string> faults = {preloadFaults(), kAnyLinkOrder, row.fault};
    const ToolRun run = marvolix({"in.S28", "out.bin"}, faults);
    EXPECT_EQ(run.status, 128 + SIGTERM);
    EXPECT_EQ(readFile((dir_ / "out.bin").string()), row.shown != nullptr ? row.shown : kImage);
    if (row.inPlace) {
      EXPECT_EQ(fs::hard_link_count(dir_ / "out.bin"), 2u) << "not written in place";
    }
    fs::remove(dir_ / "other.bin");
    EXPECT_EQ(namesHere(), (std::set<std::string>{"in.S28", "out.bin"}));
  }
}

TEST_F(OutputMethodRun, InPlaceEveryWriteIsOnTheMainThread) {
  writeFile(dir_ / "big.S28", s1Records(65536));  // 1 MiB of image: many blocks
  writeFile(dir_ / "out.bin", "the earlier image");
  fs::create_hard_link(dir_ / "out.bin", dir_ / "other.bin");
  const std::vector<std::string> faults = {preloadFaults(), kAnyLinkOrder, "MARVOLIX_WRITES_ON_MAIN=1"};
  const ToolRun run = marvolix({"big.S28", "out.bin"}, faults);
  EXPECT_EQ(run.status, 0) << run.out.substr(run.out.size() > 40 ? run.out.size() - 40 : 0);
  EXPECT_EQ(fs::file_size(dir_ / "other.bin"), 65536u * 16);
}

// Below some limit the system's loader cannot map the tool and fails in
// its own way (Debian 13's with SIGSEGV at some limits): that floor is found
// first, as the smallest limit at which the tool prints its usage. From
// there on the tool either converts or reports "Memory Error", and the
// earlier file stays.
rlim_t loaderFloorKib(const fs::path& dir) {
  for (rlim_t kib = 1024; kib <= 16384; kib += 8) {
    ChildSetup how;
    how.addressSpaceLimit = kib << 10;
    const ToolRun run = finishProgram(spawnProgram(dir, MARVOLIX_BINARY, {}, {}, how));
    if (run.status == 1 && run.out.find(" usage:") != std::string::npos) return kib;
  }
  return 0;
}

TEST_F(OutputMethodRun, LowMemoryIsAFailureLikeAnyOther) {
  struct LowMemoryCase {
    const char* what;
    std::size_t records;  // of 16 bytes each
    bool inPlace;         // the earlier file has another hard link
  };
  // The larger input is read at offsets by decoding threads, whose memory
  // must be had before an earlier file written in place is emptied.
  const LowMemoryCase cases[] = {
      {.what = "a small input, the earlier file replaced", .records = 4096, .inPlace = false},
      {.what = "a 3 MiB input, the earlier file written in place", .records = 72 * 1024, .inPlace = true},
  };
  const std::string earlier = "the earlier image";
  const rlim_t floor = loaderFloorKib(dir_);
  if (floor == 0) GTEST_SKIP() << "NOT TESTED: this build does not start in 16 MiB of address space (a sanitizer?)";
  for (const LowMemoryCase& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir_ / "big.S28", s1Records(c.records));
    fs::remove(dir_ / "other.bin");
    writeFile(dir_ / "out.bin", earlier);
    if (c.inPlace) fs::create_hard_link(dir_ / "out.bin", dir_ / "other.bin");
    ChildSetup roomy;
    roomy.addressSpaceLimit = 64 << 20;
    if (finishProgram(start({"big.S28", "out.bin"}, roomy)).status != 0) {
      GTEST_SKIP() << "NOT TESTED: this build does not run in 64 MiB of address space (a sanitizer?)";
    }
    int failures = 0;
    // From the loader's floor up, until the tool has converted at three
    // limits in a row (about 3.1 MiB with the C++ library linked in, 5.8 MiB
    // without).
    int successes = 0;
    for (rlim_t kib = floor; kib <= 16384 && successes < 3; kib += 25) {
      SCOPED_TRACE(std::to_string(kib) + " KiB of address space, the loader's floor " + std::to_string(floor));
      writeFile(dir_ / "out.bin", earlier);
      ChildSetup how;
      how.addressSpaceLimit = kib << 10;
      const ToolRun run = finishProgram(start({"big.S28", "out.bin"}, how));
      EXPECT_TRUE(run.status == 0 || run.status == 1) << "status " << run.status;
      EXPECT_EQ(run.err, "");
      if (run.status == 1) {
        ++failures;
        EXPECT_TRUE(run.out.ends_with("Memory Error\n"))
            << run.out.substr(run.out.size() > 40 ? run.out.size() - 40 : 0);
      }
      successes = run.status == 0 ? successes + 1 : 0;
      const std::string now = readFile((dir_ / "out.bin").string());
      EXPECT_TRUE(run.status == 0 ? now.size() == c.records * 16 : now == earlier);
      for (const std::string& name : namesHere()) EXPECT_NE(name[0], '.') << "left: " << name;
    }
    EXPECT_GT(failures, 0) << "no limit made the tool run short of memory: the sweep shows nothing";
  }
}

// Written in place, a run waits for another that holds the file: on a
// terminal it says so after about a second, redirected it stays silent.
TEST_F(OutputMethodRun, LongLockWaitIsShownOnATerminalOnly) {
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "redirected");
    writeFile(dir_ / "out.bin", "the earlier image");
    fs::remove(dir_ / "other.bin");
    fs::create_hard_link(dir_ / "out.bin", dir_ / "other.bin");
    const int held = open((dir_ / "other.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    int controller = -1;
    int device = -1;
    ChildSetup how;
    if (terminal) {
      ASSERT_EQ(openpty(&controller, &device, nullptr, nullptr, nullptr), 0);
      how.stdoutFd = device;
    }
    const Child child = start({"in.S28", "out.bin"}, how);
    usleep(1600000);
    close(held);  // lets the run go on
    std::string shown;
    if (terminal) {
      close(device);
      char buffer[4096];
      for (ssize_t got = 0; (got = read(controller, buffer, sizeof buffer)) > 0;) shown.append(buffer, got);
      close(controller);
    }
    const ToolRun run = checked(finishProgram(child));
    if (!terminal) shown = run.out;
    EXPECT_EQ(run.status, 0);
    const bool waited = shown.find("Waiting for another run writing out.bin") != std::string::npos;
    EXPECT_EQ(waited, terminal) << shown.substr(shown.size() > 120 ? shown.size() - 120 : 0);
    EXPECT_TRUE(sameBytes(kImage, readFile((dir_ / "out.bin").string())));
  }
}

}  // namespace
}  // namespace marvolix::testing
