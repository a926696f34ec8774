// Whole-program tests of replacing an output: an earlier file under the
// output's name shows its earlier image until the new one is complete, and
// keeps what it was (its links, permissions, owner, ACL and attributes),
// whatever the run meets on the way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_streams.h"
#include "tests/test_support.h"
#include "tests/tool_run.h"

namespace marvolix::testing {
namespace {

// A run whose input is the FIFO in.S28: it has taken `head` and waits for
// the rest.
struct StalledRun {
  Child child;
  int feed = -1;
};

class Replace : public Cli {
 protected:
  StalledRun stall(const std::vector<std::string>& args, const std::string& head,
                   const std::vector<std::string>& environment = {}, ChildSetup setup = {}) {
    const fs::path fifo = dir_ / "in.S28";
    fs::remove(fifo);
    mkfifo(fifo.c_str(), 0644);
    StalledRun run{start(args, setup, environment)};
    // Non-blocking until the tool opens its end, so a tool that never does
    // cannot hang the test.
    for (int i = 0; i < 1000 && run.feed < 0; ++i) {
      run.feed = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (run.feed < 0) usleep(5000);
    }
    EXPECT_GE(run.feed, 0) << "the tool never opened its input";
    if (run.feed >= 0) {
      fcntl(run.feed, F_SETFL, 0);
      writeAllTo(run.feed, head);
    }
    usleep(200000);  // the tool takes the last of it and waits
    return run;
  }

  ToolRun finish(StalledRun& run, const std::string& tail = "") {
    writeAllTo(run.feed, tail);
    close(run.feed);
    return checked(finishProgram(run.child));
  }

  ToolRun stop(StalledRun& run, int signalNumber) {
    kill(run.child.pid, signalNumber);
    const ToolRun result = checked(finishProgram(run.child));
    close(run.feed);
    return result;
  }
};

const std::string kEarlier = "the earlier image, which must survive a failed run\n";

// The cases that share a shape: an earlier image under out.bin, a run that
// fails; the name must still hold the earlier image and nothing else may
// be left in the directory.
TEST_F(Replace, FailedRunsLeaveTheEarlierImage) {
  const struct {
    const char* rule;
    std::string records;
    std::vector<std::string> environment;
    rlim_t fileSizeLimit;
    const char* message;
  } cases[] = {
      {"read error part-way",
       s3Records(1 << 20),
       {preloadFaults(), "MARVOLIX_FAIL_AFTER=150000", kAnyLinkOrder},
       kChildFileSizeLimit,
       "Read Error at in.S28\n"},
      {"read error part-way, decoded on several threads",
       s3Records(4 << 20),
       {preloadFaults(), "MARVOLIX_FAIL_AFTER=5000000", kAnyLinkOrder},
       kChildFileSizeLimit,
       "Read Error at in.S28\n"},
      {"read error part-way, no unnamed files",
       s3Records(1 << 20),
       {preloadFaults(), "MARVOLIX_FAIL_AFTER=150000", "MARVOLIX_NO_TMPFILE=1", kAnyLinkOrder},
       kChildFileSizeLimit,
       "Read Error at in.S28\n"},
      // The limit holds for the captured progress lines too: they stay below it.
      {"file size limit below the image", s3Records(128 * 1024), {}, 100 * 1024, "Write Error at out.bin\n"},
      {"file size limit, no unnamed files",
       s3Records(128 * 1024),
       {preloadFaults(), "MARVOLIX_NO_TMPFILE=1", kAnyLinkOrder},
       100 * 1024,
       "Write Error at out.bin\n"},
      {"file size limit below the end of a gap",
       "S3090000000011223344A0\nS30900200000556677880C\n",
       {},
       100 * 1024,
       "Write Error at out.bin\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    input("in.S28", c.records);
    writeFile(dir_ / "out.bin", kEarlier);
    ChildSetup setup;
    setup.fileSizeLimit = c.fileSizeLimit;
    const ToolRun run = marvolix({"in.S28", "out.bin"}, c.environment, setup);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.ends_with(c.message)) << run.out.substr(run.out.size() > 60 ? run.out.size() - 60 : 0);
    expectFile("out.bin", kEarlier);
    EXPECT_EQ(namesHere(), (std::set<std::string>{"in.S28", "out.bin"}));
  }
}

// Another program cuts the input after the tool's first read of it, on the
// path that reads and decodes on one thread (a small file; a large one when
// no thread can start): what was cut never reached the image, so the run
// fails however far the cut lies, to nothing, inside the first read or one
// byte short.
TEST_F(Replace, AnInputCutWhileOneThreadReadsItIsAReadError) {
  const struct {
    std::size_t image;
    const char* noThreads;
  } inputs[] = {{std::size_t{1} << 20, nullptr}, {std::size_t{4} << 20, "MARVOLIX_NO_THREADS=1"}};
  for (const auto& in : inputs) {
    const std::string records = s3Records(in.image);
    for (const std::size_t cut :
         {std::size_t{0}, std::size_t{30000}, std::size_t{65536}, std::size_t{500000}, records.size() - 1}) {
      SCOPED_TRACE(std::to_string(in.image) + " bytes of image, cut to " + std::to_string(cut));
      writeFile(dir_ / "in.S28", records);  // not an input() of the fixture: it is cut
      writeFile(dir_ / "out.bin", kEarlier);
      std::vector<std::string> environment = {
          preloadFaults(), kAnyLinkOrder,
          "MARVOLIX_TRUNCATE=" + std::to_string(cut) + ":" + (dir_ / "in.S28").string()};
      if (in.noThreads != nullptr) environment.emplace_back(in.noThreads);
      const ToolRun run = marvolix({"in.S28", "out.bin"}, environment);
      ASSERT_EQ(fs::file_size(dir_ / "in.S28"), cut) << "the input was not cut";
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(run.out.ends_with("\r\nRead Error at in.S28\n"));
      expectFile("out.bin", kEarlier);
    }
  }
}

TEST_F(Replace, FullDiskLeavesTheEarlierImage) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs: disk-full case NOT checked";
  fs::create_directory(dir_ / "small");
  if (mount("tmpfs", (dir_ / "small").c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: disk-full case NOT checked";
  }
  input("in.S28", s3Records(256 * 1024));
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier image" : "new file");
    if (earlier) writeFile(dir_ / "small/out.bin", kEarlier);
    const ToolRun run = marvolix({"in.S28", "small/out.bin"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.ends_with("Write Error at small/out.bin\n"));
    if (earlier) expectFile("small/out.bin", kEarlier);
    EXPECT_EQ(namesHere("small"), earlier ? std::set<std::string>{"out.bin"} : std::set<std::string>{});
  }
  umount((dir_ / "small").c_str());
}

// Every signal that ends the tool, mid-run: the tool ends by it, and the name
// still holds the earlier image, with or without unnamed files.
TEST_F(Replace, SignalsLeaveTheEarlierImage) {
  const std::string image = s3Records(1 << 20);
  for (const bool unnamed : {true, false}) {
    std::vector<std::string> environment;
    if (!unnamed) environment = {preloadFaults(), "MARVOLIX_NO_TMPFILE=1", kAnyLinkOrder};
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU}) {
      SCOPED_TRACE(std::string(strsignal(signalNumber)) + (unnamed ? "" : ", no unnamed files"));
      writeFile(dir_ / "out.bin", kEarlier);
      StalledRun run = stall({"in.S28", "out.bin"}, image.substr(0, image.size() / 2), environment);
      expectFile("out.bin", kEarlier);
      const ToolRun result = stop(run, signalNumber);
      EXPECT_EQ(result.status, 128 + signalNumber) << "the tool must end by the signal itself";
      expectFile("out.bin", kEarlier);
      EXPECT_EQ(namesHere(), (std::set<std::string>{"in.S28", "out.bin"}));
    }
  }
}

// A signal the tool was started with ignored (nohup, a background job) must
// not end it once its cleanup is armed.
TEST_F(Replace, SignalsIgnoredAtStartStayIgnored) {
  const std::string records = s3Records(1 << 20);
  const std::vector<std::string> named = {preloadFaults(), "MARVOLIX_NO_TMPFILE=1", kAnyLinkOrder};
  ChildSetup setup;
  setup.ignoredSignal = SIGHUP;
  StalledRun run = stall({"in.S28", "out.bin"}, records.substr(0, records.size() / 2), named, setup);
  kill(run.child.pid, SIGHUP);
  // A tool that the signal ended has no reader left on the FIFO: the test
  // must see a failed write, not die of SIGPIPE.
  const auto before = signal(SIGPIPE, SIG_IGN);
  const ToolRun result = finish(run, records.substr(records.size() / 2));
  signal(SIGPIPE, before);
  EXPECT_EQ(result.status, 0) << "the ignored signal ended the tool";
  expectFile("out.bin", s3Image(1 << 20));
}

TEST_F(Replace, NameShowsTheEarlierImageUntilTheRunCompletes) {
  const std::string records = s3Records(2 << 20, 'C');
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed file" : "no unnamed files");
    std::vector<std::string> environment;
    if (!unnamed) environment = {preloadFaults(), "MARVOLIX_NO_TMPFILE=1", kAnyLinkOrder};
    writeFile(dir_ / "out.bin", kEarlier);
    StalledRun run = stall({"in.S28", "out.bin"}, records.substr(0, records.size() - 100), environment);
    expectFile("out.bin", kEarlier);
    const ToolRun result = finish(run, records.substr(records.size() - 100));
    EXPECT_EQ(result.status, 0);
    expectFile("out.bin", s3Image(2 << 20, 'C'));
    EXPECT_EQ(namesHere(), (std::set<std::string>{"in.S28", "out.bin"}));
  }
}

TEST_F(Replace, KillAtAnyMomentLeavesTheOldOrTheNewImage) {
  if (std::getenv("MARVOLIX_WRAPPER") != nullptr) GTEST_SKIP() << "timing under a wrapper says nothing";
  const std::string earlier = s3Image(32 << 20, 'B');
  const std::string image = s3Image(16 << 20, 'D');
  input("in.S28", s3Records(16 << 20, 'D'));
  // Two million progress lines would only slow the runs down.
  ChildSetup quiet;
  quiet.stdoutFd = open("/dev/null", O_WRONLY);
  auto whole = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(finishProgram(start({"in.S28", "out.bin"}, quiet)).status, 0);
    whole = std::min(whole, std::chrono::steady_clock::now() - begun);
  }
  // Sixteen moments across a run, and more rounds of them (three at most)
  // until eight runs were killed before they ended: on a loaded machine the
  // runs do not all take as long as the one measured.
  int killedMidRun = 0;
  for (int attempt = 0; attempt < 48 && (attempt < 16 || killedMidRun < 8); ++attempt) {
    const int moment = attempt % 16;
    SCOPED_TRACE("killed at " + std::to_string(moment) + "/16 of a run");
    writeFile(dir_ / "out.bin", earlier);
    // A sanitizer build checks for leaks as it ends, from a helper process
    // that stops every thread; a kill then leaves the helper to report the
    // threads it lost on standard error.
    const Child child = start({"in.S28", "out.bin"}, quiet, {"ASAN_OPTIONS=detect_leaks=0"});
    std::this_thread::sleep_for(whole * moment / 16);
    kill(child.pid, SIGKILL);
    const ToolRun run = checked(finishProgram(child));
    if (run.status == 128 + SIGKILL) ++killedMidRun;
    const std::string now = readFile(dir_ / "out.bin");
    EXPECT_TRUE(now == earlier || now == image) << "out.bin holds " << now.size() << " bytes of neither image";
    // The unnamed file gets a hidden name only once complete, just before the
    // rename; a kill in between, which a loaded machine can stretch, leaves
    // that name with the whole image, never anything else.
    std::set<std::string> names = namesHere();
    for (const std::string& name : std::set<std::string>(names)) {
      if (name.rfind(".out.bin.", 0) != 0) continue;
      EXPECT_TRUE(readFile(dir_ / name) == image) << name << " is left with less than the whole image";
      fs::remove(dir_ / name);
      names.erase(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"in.S28", "out.bin"}));
  }
  close(quiet.stdoutFd);
  EXPECT_GE(killedMidRun, 8) << "too few runs were killed before they ended";
}

TEST_F(Replace, ConcurrentRunsToOneNameLeaveOneWholeImage) {
  const char digits[] = {'1', '2', '3', '4'};
  for (const char digit : digits) input(std::string("in") + digit + ".S28", s3Records(1 << 20, digit));
  for (const std::size_t runs : {2, 4}) {
    SCOPED_TRACE(std::to_string(runs) + " runs at once");
    writeFile(dir_ / "out.bin", kEarlier);
    std::vector<Child> children;
    for (std::size_t i = 0; i < runs; ++i)
      children.push_back(start({std::string("in") + digits[i] + ".S28", "out.bin"}));
    for (const Child& child : children) EXPECT_EQ(checked(finishProgram(child)).status, 0);
    const std::string now = readFile(dir_ / "out.bin");
    bool whole = false;
    for (std::size_t i = 0; i < runs; ++i) whole = whole || now == s3Image(1 << 20, digits[i]);
    EXPECT_TRUE(whole) << "out.bin is no run's whole image";
    EXPECT_EQ(namesHere().size(), 5u) << "only the inputs and out.bin";
  }
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST_F(Replace, PermissionsAreKeptAndNewFilesFollowTheUmask) {
  input("in.S28", kTwoRecords);
  const struct {
    const char* rule;
    mode_t earlierMode;  // 0: no earlier file
    mode_t umaskValue;
    mode_t expected;
  } cases[] = {
      {"earlier 0640 kept", 0640, 022, 0640},
      {"earlier 0604 kept whatever the umask", 0604, 077, 0604},
      {"new file, umask 022", 0, 022, 0644},
      {"new file, umask 027", 0, 027, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    fs::remove(dir_ / "out.bin");
    if (c.earlierMode != 0) {
      writeFile(dir_ / "out.bin", kEarlier);
      chmod((dir_ / "out.bin").c_str(), c.earlierMode);
    }
    const mode_t before = umask(c.umaskValue);
    const ToolRun run = marvolix({"in.S28", "out.bin"});
    umask(before);
    EXPECT_EQ(run.status, 0);
    expectFile("out.bin", kTwoRecordsImage);
    EXPECT_EQ(modeOf(dir_ / "out.bin"), c.expected);
  }
}

// Where the file system holds no modes or owners (fchmod and fchown answer
// ENOSYS), an earlier file is replaced as anywhere else: a new file, not the
// earlier one written in place.
TEST_F(Replace, AFileSystemWithoutModesStillReplaces) {
  input("in.S28", kTwoRecords);
  for (const mode_t earlierMode : {0644, 0600}) {
    SCOPED_TRACE("earlier mode " + std::to_string(earlierMode));
    writeFile(dir_ / "out.bin", kEarlier);
    chmod((dir_ / "out.bin").c_str(), earlierMode);
    struct stat earlier {};
    stat((dir_ / "out.bin").c_str(), &earlier);
    const int holder = open((dir_ / "out.bin").c_str(), O_RDONLY);  // keeps the inode number in use
    const mode_t before = umask(022);
    const ToolRun run = marvolix({"in.S28", "out.bin"}, {preloadFaults(), "MARVOLIX_NO_MODES=1", kAnyLinkOrder});
    umask(before);
    expectRun(run, 0, kTwoRecordsProgress);
    expectFile("out.bin", kTwoRecordsImage);
    struct stat now {};
    stat((dir_ / "out.bin").c_str(), &now);
    EXPECT_NE(now.st_ino, earlier.st_ino) << "written in place";
    close(holder);
  }
}

TEST_F(Replace, LinksLeadToTheFileThatIsReplaced) {
  input("in.S28", kTwoRecords);
  fs::create_directory(dir_ / "sub");
  const struct {
    const char* rule;
    const char* link;
    const char* target;  // what the link points to, relative to it
    const char* file;    // the file that must get the image
    bool earlier;
  } cases[] = {
      {"symbolic link to an earlier image", "soft.bin", "target.bin", "target.bin", true},
      {"link into another directory", "soft.bin", "sub/target.bin", "sub/target.bin", true},
      {"dangling link creates its target", "soft.bin", "sub/new.bin", "sub/new.bin", false},
      {"link to a link", "soft.bin", "soft2.bin", "target.bin", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    for (const char* name : {"soft.bin", "soft2.bin", "target.bin", "sub/target.bin", "sub/new.bin"}) {
      fs::remove(dir_ / name);
    }
    fs::create_symlink("target.bin", dir_ / "soft2.bin");
    if (c.earlier) writeFile(dir_ / c.file, kEarlier);
    fs::create_symlink(c.target, dir_ / c.link);
    EXPECT_EQ(marvolix({"in.S28", c.link}).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir_ / c.link));
    expectFile(c.file, kTwoRecordsImage);
  }
}

// Where a new file would change what other names show, the file is written
// in place, and a failure empties it; the name stays, as the tool did not
// create it.
TEST_F(Replace, HardLinkedOutputIsWrittenInPlace) {
  input("in.S28", kTwoRecords);
  writeFile(dir_ / "out.bin", kEarlier);
  fs::create_hard_link(dir_ / "out.bin", dir_ / "other.bin");
  EXPECT_EQ(marvolix({"in.S28", "out.bin"}).status, 0);
  expectFile("out.bin", kTwoRecordsImage);
  expectFile("other.bin", kTwoRecordsImage);

  const ToolRun failed = marvolix({"in.S28", "out.bin"}, {preloadFaults(), "MARVOLIX_FAIL_AFTER=20", kAnyLinkOrder});
  EXPECT_EQ(failed.status, 1);
  expectFile("out.bin", "");
  expectFile("other.bin", "");

  // A 64 MiB gap is a hole in place too, as in a new file: no zeros written.
  input("gap.S28", "S30600000000116A\nS30604000000225B\n");
  ChildSetup roomy;
  roomy.fileSizeLimit = 128 << 20;
  EXPECT_EQ(marvolix({"gap.S28", "out.bin"}, {}, roomy).status, 0);
  struct stat info {};
  ASSERT_EQ(stat((dir_ / "out.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0x04000001);
  EXPECT_EQ(info.st_nlink, 2u) << "not written in place";
  EXPECT_LT(info.st_blocks * 512, 1 << 20) << "the gap was written out as zeros";
}

// A name directly in the root directory: its directory is "/", not "".
TEST_F(Replace, AnOutputDirectlyUnderTheRootDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write in /: NOT checked";
  input("in.S28", kTwoRecords);
  const std::string name = "/marvolix-test-" + std::to_string(getpid()) + ".bin";
  const ToolRun run = marvolix({"in.S28", name});
  const std::string written = fs::exists(name) ? readFile(name) : std::string("(no file)");
  fs::remove(name);
  expectRun(run, 0, kTwoRecordsProgress);
  EXPECT_TRUE(sameBytes(kTwoRecordsImage, written));
}

TEST_F(Replace, FilesTheToolCannotReplaceAreWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user: NOT checked";
  fs::permissions(dir_, fs::perms::all);  // nobody may enter
  if (!nobodyCanRunIn(dir_)) GTEST_SKIP() << "the user nobody cannot run the built tool here: NOT checked";
  input("in.S28", kTwoRecords);
  fs::create_directory(dir_ / "locked");
  writeFile(dir_ / "locked/out.bin", kEarlier);
  writeFile(dir_ / "roots.bin", kEarlier);
  fs::create_directory(dir_ / "open");
  fs::permissions(dir_ / "locked/out.bin",
                  fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec);
  fs::permissions(dir_ / "roots.bin",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read | fs::perms::others_write);
  fs::permissions(dir_ / "locked", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  ChildSetup nobody;
  nobody.asNobody = true;
  expectRun(marvolix({"in.S28", "locked/out.bin"}, {}, nobody), 0, kTwoRecordsProgress);
  expectFile("locked/out.bin", kTwoRecordsImage);
  expectRun(marvolix({"in.S28", "roots.bin"}, {}, nobody), 0, kTwoRecordsProgress);
  expectFile("roots.bin", kTwoRecordsImage);
  struct stat info {};
  stat((dir_ / "roots.bin").c_str(), &info);
  EXPECT_EQ(info.st_uid, 0u) << "the file changed hands";
  // A new name in the locked directory cannot be made at all.
  expectRun(marvolix({"in.S28", "locked/new.bin"}, {}, nobody), 1, "Write File Open Error at locked/new.bin\n");
  EXPECT_EQ(namesHere("locked"), (std::set<std::string>{"out.bin"}));
}

// A block device (a loop device here) takes the image directly, written and
// synchronised before the run reports success.
TEST_F(Replace, BlockDeviceGetsTheImage) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices: the block device case is NOT checked";
  input("in.S28", s3Records(512 * 1024, 'C'));
  { std::ofstream(dir_ / "disk.img", std::ios::binary); }
  fs::resize_file(dir_ / "disk.img", 1 << 20);
  const ToolRun attached = runProgram(dir_, "losetup", {"-f", "--show", (dir_ / "disk.img").string()});
  if (attached.status != 0) GTEST_SKIP() << "no loop device to be had: the block device case is NOT checked";
  const std::string device = attached.out.substr(0, attached.out.find('\n'));
  expectRun(marvolix({"in.S28", device}), 0, progressLinesOfS3Records(512 * 1024));
  EXPECT_TRUE(sameBytes(s3Image(512 * 1024, 'C'), readFile(device).substr(0, 512 * 1024)));
  // An image the device did not take for certain is no success.
  expectRun(marvolix({"in.S28", device}, {preloadFaults(), "MARVOLIX_FAIL_FSYNC=1", kAnyLinkOrder}), 1,
            progressLinesOfS3Records(512 * 1024) + "\nWrite Error at " + device + "\n");
  runProgram(dir_, "losetup", {"-d", device});
}

// Another job's file put under the name while a run goes on is never
// removed by that run's failure.
TEST_F(Replace, FailureRemovesNothingItDidNotCreate) {
  const std::string records = s3Records(1 << 20);
  const struct {
    const char* rule;
    std::vector<std::string> environment;
    bool hardLinked;
  } cases[] = {
      {"unnamed file", {}, false},
      {"no unnamed files", {preloadFaults(), "MARVOLIX_NO_TMPFILE=1", kAnyLinkOrder}, false},
      {"written in place", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    for (const char* name : {"out.bin", "other.bin", "job.bin"}) fs::remove(dir_ / name);
    writeFile(dir_ / "out.bin", kEarlier);
    if (c.hardLinked) fs::create_hard_link(dir_ / "out.bin", dir_ / "other.bin");
    StalledRun run = stall({"in.S28", "out.bin"}, records.substr(0, records.size() / 2), c.environment);
    writeFile(dir_ / "job.bin", "another job's image");
    fs::rename(dir_ / "job.bin", dir_ / "out.bin");
    EXPECT_EQ(stop(run, SIGTERM).status, 128 + SIGTERM);
    expectFile("out.bin", "another job's image");
  }
}

TEST_F(Replace, StandardOutputIsNeverTheOutput) {
  input("in.S28", kTwoRecords);
  // marvolix in.S28 out.bin > out.bin
  const int redirected = open((dir_ / "out.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ChildSetup intoOutput;
  intoOutput.stdoutFd = redirected;
  EXPECT_EQ(marvolix({"in.S28", "out.bin"}, {}, intoOutput).status, 1);
  close(redirected);
  expectFile("out.bin", expectedBanner() + "Same File Error at out.bin\n");

  // marvolix in.S28 /dev/stdout | cat
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ChildSetup intoPipe;
  intoPipe.stdoutFd = ends[1];
  const Child child = start({"in.S28", "/dev/stdout"}, intoPipe);
  close(ends[1]);
  std::string shown;
  char block[4096];
  for (ssize_t got; (got = read(ends[0], block, sizeof block)) > 0;) shown.append(block, static_cast<std::size_t>(got));
  close(ends[0]);
  EXPECT_EQ(checked(finishProgram(child)).status, 1);
  EXPECT_TRUE(sameBytes(expectedBanner() + "Same File Error at /dev/stdout\n", shown));
}

// The same bytes however little the system gives: no second thread (the
// input is large enough to be decoded on several), a 64 KiB stack, no
// /dev/null for the closed standard streams.
TEST_F(Replace, ScarceResourcesStillGiveTheImage) {
  if (std::getenv("MARVOLIX_WRAPPER") != nullptr) GTEST_SKIP() << "a wrapper needs these resources itself";
  constexpr std::size_t kImage = 2 << 20;
  input("in.S28", s3Records(kImage, 'E'));
  const struct {
    const char* rule;
    std::vector<std::string> environment;
    rlim_t stackLimit;
    bool closeAll;
  } cases[] = {
      {"threads to be had", {}, 0, false},
      {"no thread to be had", {preloadFaults(), "MARVOLIX_NO_THREADS=1", kAnyLinkOrder}, 0, false},
      {"64 KiB stack", {}, 64 * 1024, false},
      {"standard streams closed, no /dev/null", {preloadFaults(), "MARVOLIX_NO_DEV_NULL=1", kAnyLinkOrder}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    fs::remove(dir_ / "out.bin");
    ChildSetup setup;
    setup.stackLimit = c.stackLimit;
    setup.closeAll = c.closeAll;
    const ToolRun run = marvolix({"in.S28", "out.bin"}, c.environment, setup);
    if (c.closeAll) {
      EXPECT_EQ(run.status, 0);
    } else {
      expectRun(run, 0, progressLinesOfS3Records(kImage));
    }
    expectFile("out.bin", s3Image(kImage, 'E'));
  }
}

// No new file to be had (too few descriptors, no free inodes): the earlier
// file is never written in place instead, which would change what it is
// without need.
TEST_F(Replace, NoNewFileNeverWritesInPlace) {
  if (std::getenv("MARVOLIX_WRAPPER") != nullptr) GTEST_SKIP() << "a wrapper needs descriptors itself";
  input("in.S28", kTwoRecords);
  const struct {
    std::string rule;
    rlim_t descriptors;
    std::vector<std::string> environment;
  } cases[] = {
      {"5 descriptors", 5, {}},
      {"6 descriptors", 6, {}},
      {"7 descriptors", 7, {}},
      {"no free inodes", 0, {preloadFaults(), "MARVOLIX_NO_INODES=1", kAnyLinkOrder}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    writeFile(dir_ / "out.bin", kEarlier);
    struct stat before {};
    stat((dir_ / "out.bin").c_str(), &before);
    ChildSetup setup;
    setup.openFileLimit = c.descriptors;
    const ToolRun run = marvolix({"in.S28", "out.bin"}, c.environment, setup);
    struct stat after {};
    stat((dir_ / "out.bin").c_str(), &after);
    if (run.status == 0) {
      expectFile("out.bin", kTwoRecordsImage);
      EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
    } else {
      EXPECT_TRUE(run.out.ends_with("Write File Open Error at out.bin\n")) << run.out;
      expectFile("out.bin", kEarlier);
    }
    EXPECT_EQ(namesHere(), (std::set<std::string>{"in.S28", "out.bin"}));
  }
}

// A name flipped between a link to the input and another file while the
// tool starts: the input is never touched, whichever the tool sees.
// The hidden name belongs to the tool only while it holds the file it
// made there. One that another program has taken already is passed over;
// a file another program renamed over it before a refused rename is never
// copied into the earlier file, nor removed.
TEST_F(Replace, HiddenNamesOfOtherProgramsAreLeftAlone) {
  input("in.S28", kTwoRecords);
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed new file" : "no unnamed files");
    std::vector<std::string> faults = {preloadFaults(), kAnyLinkOrder};
    if (!unnamed) faults.emplace_back("MARVOLIX_NO_TMPFILE=1");

    fs::remove_all(dir_ / "taken");
    fs::create_directory(dir_ / "taken");
    writeFile(dir_ / "taken/out.bin", kEarlier);
    std::vector<std::string> taken = faults;
    taken.emplace_back("MARVOLIX_HIDDEN_NAME_TAKEN=1");
    expectRun(marvolix({"in.S28", "taken/out.bin"}, taken), 0, kTwoRecordsProgress);
    expectFile("taken/out.bin", kTwoRecordsImage);
    const std::set<std::string> left = namesHere("taken");
    ASSERT_EQ(left.size(), 2u) << "the other program's hidden file must stay";
    EXPECT_EQ(readFile(dir_ / "taken" / *left.begin()), "");

    fs::remove_all(dir_ / "decoy");
    fs::create_directory(dir_ / "decoy");
    writeFile(dir_ / "decoy/out.bin", kEarlier);
    std::vector<std::string> decoy = faults;
    decoy.insert(decoy.end(), {"MARVOLIX_FAIL_RENAME=1", "MARVOLIX_DECOY_IN_RENAME=1"});
    const ToolRun run = marvolix({"in.S28", "decoy/out.bin"}, decoy);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.ends_with("Write Error at decoy/out.bin\n"));
    expectFile("decoy/out.bin", kEarlier);
    std::string decoys;
    for (const std::string& name : namesHere("decoy")) {
      if (name != "out.bin") decoys += readFile(dir_ / "decoy" / name);
    }
    EXPECT_EQ(decoys, "decoy") << "the file put under the hidden name must stay as it is";
  }
}

TEST_F(Replace, RaceOnTheOutputNameNeverReachesTheInput) {
  input("in.S28", kTwoRecords);
  writeFile(dir_ / "other.bin", kEarlier);
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    for (bool toInput = false; !done; toInput = !toInput) {
      fs::create_symlink(toInput ? "in.S28" : "other.bin", dir_ / "flip.tmp");
      fs::rename(dir_ / "flip.tmp", dir_ / "out.bin");
    }
  });
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    const ToolRun run = marvolix({"in.S28", "out.bin"});
    if (run.status == 1) {
      ++refused;
      EXPECT_TRUE(run.out.ends_with("Same File Error at out.bin\n")) << run.out;
    }
  }
  done = true;
  flipper.join();
  EXPECT_GT(refused, 0) << "the race never showed the link to the input";
}

// What the earlier file under the output's name is, for the replacement table.
enum class Earlier {
  None,
  Regular,               // mode 06754: every permission bit must come back
  OwnSetId,              // nobody's own file, mode 06754: the first write clears set-ID bits
  HardLink,              // another name, other.bin, shows the same file
  SymbolicLink,          // out.bin leads to sub/target.bin
  OthersFile,            // root's 0666 file in a shared 0777 directory, run as nobody
  GroupNotOurs,          // nobody's own file whose group is root, run as nobody
  LockedDirectory,       // root's 0555 directory holding a 0666 file, run as nobody
  WithAcl,               // an ACL entry for nobody
  InheritsAcl,           // no ACL of its own, in a directory whose default ACL a new file inherits
  WithAttribute,         // a user.* extended attribute
  AttributeInheritsAcl,  // a user.* attribute and no ACL, where new files get one
};

// How the run ends.
enum class Ending { Completes, WriteError, CloseFails, LinkFails, RenameFails, Signal, SecondRun };

// Where the image lands: the name the tool is given, and the file behind it.
struct Target {
  std::string name;
  fs::path file;
};

// The set-up of each earlier file in the directory `row`; `target` starts as
// row/out.bin.
void setUpNone(const fs::path&, Target&) {}

void setUpRegular(const fs::path&, Target& target) {
  writeFile(target.file, kEarlier);
  chmod(target.file.c_str(), 06754);
}

void setUpOwnSetId(const fs::path&, Target& target) {
  writeFile(target.file, kEarlier);
  ASSERT_EQ(chown(target.file.c_str(), kNobody, kNobody), 0);
  chmod(target.file.c_str(), 06754);
}

void setUpHardLink(const fs::path& row, Target& target) {
  writeFile(target.file, kEarlier);
  fs::create_hard_link(target.file, row / "other.bin");
}

void setUpSymbolicLink(const fs::path& row, Target& target) {
  target.file = row / "sub/target.bin";
  fs::create_symlink("sub/target.bin", row / "out.bin");
  writeFile(target.file, kEarlier);
}

void setUpOthersFile(const fs::path&, Target& target) {
  writeFile(target.file, kEarlier);
  chmod(target.file.c_str(), 0666);
}

void setUpGroupNotOurs(const fs::path&, Target& target) {
  writeFile(target.file, kEarlier);
  ASSERT_EQ(chown(target.file.c_str(), kNobody, 0), 0);
  chmod(target.file.c_str(), 0664);
}

void setUpLockedDirectory(const fs::path& row, Target& target) {
  fs::create_directory(row / "locked");
  target.name = "row/locked/out.bin";
  target.file = row / "locked/out.bin";
  writeFile(target.file, kEarlier);
  chmod(target.file.c_str(), 0666);
  chmod((row / "locked").c_str(), 0555);
}

void setUpWithAcl(const fs::path& row, Target& target) {
  writeFile(target.file, kEarlier);
  runProgram(row, "setfacl", {"-m", "u:nobody:rw", target.file.string()});
}

void setUpInheritsAcl(const fs::path& row, Target& target) {
  writeFile(target.file, kEarlier);
  runProgram(row, "setfacl", {"-d", "-m", "u:nobody:rw", row.string()});
}

void setUpWithAttribute(const fs::path&, Target& target) {
  writeFile(target.file, kEarlier);
  setxattr(target.file.c_str(), "user.origin", "bench 7", 7, 0);
}

void setUpAttributeInheritsAcl(const fs::path& row, Target& target) {
  setUpWithAttribute(row, target);
  setUpInheritsAcl(row, target);
}

struct EarlierKind {
  Earlier earlier;
  const char* rule;
  bool inPlace;  // the earlier file itself is written, not replaced
  bool asNobody;
  void (*setUp)(const fs::path& row, Target& target);
};

const EarlierKind kEarlierKinds[] = {
    {Earlier::None, "no earlier file", false, false, setUpNone},
    {Earlier::Regular, "a regular file", false, false, setUpRegular},
    {Earlier::OwnSetId, "the user's own set-ID file", false, true, setUpOwnSetId},
    {Earlier::HardLink, "a hard-linked file", true, false, setUpHardLink},
    {Earlier::SymbolicLink, "a symbolic link", false, false, setUpSymbolicLink},
    {Earlier::OthersFile, "another user's file", true, true, setUpOthersFile},
    {Earlier::GroupNotOurs, "a group not ours", true, true, setUpGroupNotOurs},
    {Earlier::LockedDirectory, "a directory without write", true, true, setUpLockedDirectory},
    {Earlier::WithAcl, "a file with an ACL", false, false, setUpWithAcl},
    {Earlier::InheritsAcl, "a file without an ACL where new files get one", false, false, setUpInheritsAcl},
    {Earlier::WithAttribute, "a file with an attribute", false, false, setUpWithAttribute},
    {Earlier::AttributeInheritsAcl, "a file with an attribute and no ACL where new files get one", false, false,
     setUpAttributeInheritsAcl},
};

struct EndingKind {
  Ending ending;
  const char* rule;
  bool big;  // an image of tens of MiB, so that the writer is busy
  const char* fault;
};

const EndingKind kEndings[] = {
    {Ending::Completes, "completes", false, nullptr},
    {Ending::WriteError, "a write error (file size limit)", false, nullptr},
    {Ending::CloseFails, "the close fails", false, "MARVOLIX_FAIL_CLOSE=1"},
    {Ending::LinkFails, "the link fails", false, "MARVOLIX_FAIL_LINK=1"},
    {Ending::RenameFails, "the rename fails", false, "MARVOLIX_FAIL_RENAME=1"},
    {Ending::Signal, "SIGTERM while writing", true, nullptr},
    {Ending::SecondRun, "a second run at once, the first stopped meanwhile", true, nullptr},
};

constexpr std::size_t kSmallImage = 128 * 1024;  // its progress lines stay below the size limit
constexpr rlim_t kSizeLimit = 100 * 1024;
constexpr std::size_t kBigImage = 16 << 20;

// Bytes a process has written so far, 0 once it is gone.
std::uint64_t bytesWrittenBy(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "wchar:") return value;
  }
  return 0;
}

// Waits until `child` has written `bytes` or ended (five seconds at most).
void waitForWrites(const Child& child, std::uint64_t bytes) {
  for (int i = 0; i < 5000 && bytesWrittenBy(child.pid) < bytes; ++i) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
      return;
    }
    usleep(1000);
  }
}

std::string attribute(const fs::path& path, const char* name) {
  char value[256];
  const ssize_t got = getxattr(path.c_str(), name, value, sizeof value);
  return got < 0 ? std::string("(none)") : std::string(value, static_cast<std::size_t>(got));
}

struct Ownership {
  uid_t owner;
  gid_t group;
  mode_t mode;
  bool operator==(const Ownership&) const = default;
};

Ownership ownershipOf(const fs::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return {info.st_uid, info.st_gid, info.st_mode & 07777};
}

// Every earlier file against every way a run ends. Replaced, the name shows
// the earlier image until the image is complete; written in place, it shows
// the image or an empty file, never a part. The name, the other link and the
// directory are checked, and the metadata that must come through.
TEST_F(Replace, EveryEarlierFileAgainstEveryEnding) {
  if (std::getenv("MARVOLIX_WRAPPER") != nullptr) GTEST_SKIP() << "timing under a wrapper says nothing";
  const bool root = geteuid() == 0;
  fs::permissions(dir_, fs::perms::all);
  const bool nobody = root && nobodyCanRunIn(dir_);
  const bool acl = findProgram("setfacl").has_value();
  if (!nobody) std::cout << "NOT checked: the rows run as the user nobody (needs root)\n";
  if (!acl) std::cout << "NOT checked: the ACL rows (no setfacl)\n";
  input("small.S28", s3Records(kSmallImage, 'C'));
  // Not checked after every run, which would cost more than the runs.
  const std::string bigA = s3Records(kBigImage, 'A');
  const std::string bigB = s3Records(kBigImage, 'B');
  writeFile(dir_ / "bigA.S28", bigA);
  writeFile(dir_ / "bigB.S28", bigB);
  for (const auto& name : {"small.S28", "bigA.S28", "bigB.S28"}) fs::permissions(dir_ / name, fs::perms::all);
  const std::string smallImage = s3Image(kSmallImage, 'C');
  const std::string imageA = s3Image(kBigImage, 'A');
  const std::string imageB = s3Image(kBigImage, 'B');
  // Half a million progress lines would only slow the big runs down.
  ChildSetup quiet;
  quiet.stdoutFd = open("/dev/null", O_WRONLY);

  for (const EarlierKind& kind : kEarlierKinds) {
    if (kind.asNobody && !nobody) continue;
    if ((kind.earlier == Earlier::WithAcl || kind.earlier == Earlier::InheritsAcl ||
         kind.earlier == Earlier::AttributeInheritsAcl) &&
        !acl) {
      continue;
    }
    for (const EndingKind& end : kEndings) {
      SCOPED_TRACE(std::string(kind.rule) + ", " + end.rule);
      const fs::path row = dir_ / "row";
      fs::remove_all(row);
      fs::create_directories(row / "sub");
      fs::permissions(row, fs::perms::all);
      Target target{"row/out.bin", row / "out.bin"};
      ASSERT_NO_FATAL_FAILURE(kind.setUp(row, target));
      const std::string& name = target.name;
      const fs::path& file = target.file;
      const Ownership ownership = ownershipOf(file);
      const std::string aclBefore = attribute(file, "system.posix_acl_access");
      const std::set<std::string> namesBefore = namesHere("row");
      const std::set<std::string> subBefore = namesHere("row/sub");

      ChildSetup setup = end.big ? quiet : ChildSetup{};
      setup.asNobody = kind.asNobody;
      std::vector<std::string> environment;
      if (end.fault != nullptr) environment = {preloadFaults(), end.fault, kAnyLinkOrder};
      if (end.ending == Ending::WriteError) setup.fileSizeLimit = kSizeLimit;
      const char* input = end.big ? "bigA.S28" : "small.S28";
      const std::string& image = end.big ? imageA : smallImage;

      ToolRun run;
      int secondStatus = 0;
      const Child first = start({input, name}, setup, environment);
      if (end.ending == Ending::Signal) {
        waitForWrites(first, 2 << 20);
        kill(first.pid, SIGTERM);
      }
      if (end.ending == Ending::SecondRun) {
        waitForWrites(first, 2 << 20);
        kill(first.pid, SIGSTOP);
        const Child second = start({"bigB.S28", name}, setup, environment);
        usleep(100000);  // the second run gets under way, or waits for the first
        kill(first.pid, SIGCONT);
        run = checked(finishProgram(first));
        secondStatus = checked(finishProgram(second)).status;
      } else {
        run = checked(finishProgram(first));
      }
      const int status = run.status;

      // Written in place, the image needs no link and no rename; a refused
      // rename puts the image into the earlier file in place.
      const bool fails = end.ending == Ending::WriteError || end.ending == Ending::CloseFails ||
                         (end.ending == Ending::LinkFails && !kind.inPlace) ||
                         (end.ending == Ending::RenameFails && !kind.inPlace && kind.earlier == Earlier::None);
      const std::string now = fs::exists(file) ? readFile(file) : std::string("(no file)");
      if (end.ending == Ending::Signal) {
        EXPECT_EQ(status, 128 + SIGTERM) << "the tool must end by the signal itself";
        const std::string shown = kind.inPlace ? "" : kind.earlier == Earlier::None ? "(no file)" : kEarlier;
        EXPECT_TRUE(sameBytes(shown, now.substr(0, 4096))) << "the name must show " << shown.size() << " bytes";
        EXPECT_EQ(now.size(), shown.size());
      } else if (end.ending == Ending::SecondRun) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(secondStatus, 0);
        EXPECT_TRUE(now == imageA || now == imageB) << "the name holds " << now.size() << " bytes of neither image";
      } else if (fails) {
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(run.out.ends_with("Write Error at " + name + "\n")) << run.out.substr(run.out.size() - 40);
        const std::string shown = kind.inPlace ? "" : kind.earlier == Earlier::None ? "(no file)" : kEarlier;
        EXPECT_TRUE(sameBytes(shown, now));
      } else {
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(sameBytes(image, now.substr(0, image.size())));
        EXPECT_EQ(now.size(), image.size());
      }
      if (kind.earlier == Earlier::HardLink) {
        EXPECT_TRUE(readFile(row / "other.bin") == now) << "the other link shows another file";
      }
      if (kind.earlier == Earlier::SymbolicLink) {
        EXPECT_TRUE(fs::is_symlink(row / "out.bin"));
      }
      std::set<std::string> namesExpected = namesBefore;
      if (kind.earlier == Earlier::None && now != "(no file)") namesExpected.insert("out.bin");
      EXPECT_EQ(namesHere("row"), namesExpected) << "nothing may be left beside the output";
      EXPECT_EQ(namesHere("row/sub"), subBefore);
      if (kind.earlier == Earlier::LockedDirectory) {
        EXPECT_EQ(namesHere("row/locked"), (std::set<std::string>{"out.bin"}));
      }
      if (kind.earlier != Earlier::None && fs::exists(file)) {
        EXPECT_EQ(ownershipOf(file), ownership) << "owner, group or mode changed";
        EXPECT_EQ(attribute(file, "system.posix_acl_access"), aclBefore) << "the ACL changed";
        if (kind.earlier == Earlier::WithAttribute || kind.earlier == Earlier::AttributeInheritsAcl) {
          EXPECT_EQ(attribute(file, "user.origin"), "bench 7");
        }
      }
      chmod((row / "locked").c_str(), 0755);
    }
  }
  close(quiet.stdoutFd);
  EXPECT_TRUE(readFile(dir_ / "bigA.S28") == bigA && readFile(dir_ / "bigB.S28") == bigB) << "an input changed";
}

}  // namespace
}  // namespace marvolix::testing
