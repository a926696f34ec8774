// Whole-program tests: the built tool runs in a fresh temporary directory,
// and each case checks the exact standard output, the exit status, the files
// left behind, and that every input file still holds its original bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace marvolix {
namespace {

namespace fs = std::filesystem;
using testing::bytesFromHex;
using testing::expectedBanner;
using testing::sameBytes;
using testing::zeros;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// How a child's standard streams are set up. By default stdout and stderr
// go to files that ToolRun then holds.
struct Streams {
  const char* stdinPath = nullptr;  // nullptr: /dev/null
  int stdoutFd = -1;                // -1: captured in a file
  bool closeAll = false;            // start with 0, 1 and 2 closed
};

struct Child {
  pid_t pid = -1;
  fs::path outPath;
  fs::path errPath;
};

// Starts `program` in `directory` with the locale variables cleared, plus
// `environment` on top.
Child spawnProgram(const fs::path& directory, const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment = {}, Streams streams = {}) {
  Child child;
  child.outPath = directory.parent_path() / (directory.filename().string() + ".stdout");
  child.errPath = directory.parent_path() / (directory.filename().string() + ".stderr");
  const auto overridden = [&](const std::string& entry) {
    for (const std::string& extra : environment) {
      if (entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) return true;
    }
    return entry.rfind("LC_", 0) == 0 || entry.rfind("LANG=", 0) == 0;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  env.insert(env.end(), environment.begin(), environment.end());
  // MARVOLIX_WRAPPER, say "valgrind -q --error-exitcode=99", runs the tool
  // under another program; its reports land on stderr, which must stay empty.
  std::vector<std::string> words;
  const char* wrapper = std::getenv("MARVOLIX_WRAPPER");
  if (wrapper != nullptr && program == MARVOLIX_BINARY) {
    std::istringstream split(wrapper);
    for (std::string word; split >> word;) words.push_back(word);
  }
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  child.pid = fork();
  if (child.pid == 0) {
    const int in = open(streams.stdinPath != nullptr ? streams.stdinPath : "/dev/null", O_RDONLY);
    const int out =
        streams.stdoutFd >= 0 ? streams.stdoutFd : open(child.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(child.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(directory.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (streams.closeAll) {
      close(0);
      close(1);
      close(2);
    }
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return child;
}

ToolRun finishProgram(const Child& child, long* peakKib = nullptr) {
  ToolRun run;
  int status = 0;
  struct rusage usage {};
  wait4(child.pid, &status, 0, &usage);
  if (peakKib != nullptr) *peakKib = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = readFile(child.outPath);
  run.err = readFile(child.errPath);
  fs::remove(child.outPath);
  fs::remove(child.errPath);
  return run;
}

ToolRun runProgram(const fs::path& directory, const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment = {}, Streams streams = {}) {
  return finishProgram(spawnProgram(directory, program, args, environment, streams));
}

std::string progress(std::initializer_list<const char*> addresses) {
  std::string out;
  for (const char* address : addresses) out += std::string("address = ") + address + "\r";
  return out;
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marvolix-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }

  // An input file whose bytes are checked again after every run.
  void input(const std::string& name, const std::string& content) {
    writeFile(dir_ / name, content);
    inputs_[name] = content;
  }

  ToolRun marvolix(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
                   Streams streams = {}) {
    return checked(runProgram(dir_, MARVOLIX_BINARY, args, environment, streams));
  }

  Child start(const std::vector<std::string>& args, Streams streams = {}) {
    return spawnProgram(dir_, MARVOLIX_BINARY, args, {}, streams);
  }

  // Every run leaves standard error empty and the inputs as they were.
  ToolRun checked(ToolRun run) {
    EXPECT_EQ(run.err, "") << "standard error must stay empty";
    for (const auto& [name, content] : inputs_) {
      EXPECT_TRUE(sameBytes(content, readFile(dir_ / name))) << "input " << name << " changed";
    }
    return run;
  }

  static void expectRun(const ToolRun& run, int status, const std::string& afterBanner) {
    EXPECT_EQ(run.status, status);
    EXPECT_TRUE(sameBytes(expectedBanner() + afterBanner, run.out));
  }

  void expectFile(const std::string& name, const std::string& content) {
    ASSERT_TRUE(fs::exists(dir_ / name)) << name << " missing";
    EXPECT_TRUE(sameBytes(content, readFile(dir_ / name))) << name;
  }

  void expectNoFile(const std::string& name) { EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / name))) << name; }

  fs::path dir_;
  std::map<std::string, std::string> inputs_;
};

const std::string kTwoRecords = "S00600004844521B\r\nS1050100AABB94\r\nS1050110CCDD42\r\nS9030000FC\r\n";
const std::string kTwoRecordsImage = bytesFromHex("AABB") + zeros(14) + bytesFromHex("CCDD");
const std::string kTwoRecordsProgress = progress({"00000000", "00000000", "00000100", "00000110"});

TEST_F(Cli, UsageWithTooFewArguments) {
  input("in.S28", kTwoRecords);
  expectRun(marvolix({}), 1, " usage:    marvolix <s28file> <binalyfile>\n");
  expectRun(marvolix({"in.S28"}), 1, " usage:    marvolix <s28file> <binalyfile>\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a file was created";
}

TEST_F(Cli, ConvertsToTheNamedOutput) {
  input("in.S28", kTwoRecords);
  expectRun(marvolix({"in.S28", "out.bin"}), 0, kTwoRecordsProgress);
  expectFile("out.bin", kTwoRecordsImage);
}

TEST_F(Cli, ConvertsTheBundledExample) {
  input("BLINKY.S28", readFile(fs::path(MARVOLIX_EXAMPLES) / "BLINKY.S28"));
  const ToolRun run = marvolix({"BLINKY.S28", "image.bin"});
  EXPECT_EQ(run.status, 0);
  expectFile("image.bin", readFile(fs::path(MARVOLIX_EXAMPLES) / "BLINKY.bin"));
}

// An existing output is overwritten in place: nothing of its earlier bytes
// may remain, not past the image's end and not inside a gap skipped as a
// hole, and every other name of the file shows the new image.
TEST_F(Cli, ReplacesAnExistingOutputEntirely) {
  const std::string gapRecords = "S10510000102E7\nS2050F1000033A\n";
  const std::string gapImage = bytesFromHex("0102") + zeros(0xF1000 - 0x1002) + bytesFromHex("03");
  const struct {
    const char* rule;
    const std::string& records;
    const std::string& image;
    std::size_t earlierLength;
  } cases[] = {
      {"longer earlier file", kTwoRecords, kTwoRecordsImage, 5000},
      {"shorter earlier file", kTwoRecords, kTwoRecordsImage, 3},
      {"earlier bytes where the gap lies", gapRecords, gapImage, 300000},
      {"earlier file longer than the gapped image", gapRecords, gapImage, 2 << 20},
  };
  input("two.S28", kTwoRecords);
  input("gap.S28", gapRecords);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    fs::remove(dir_ / "out.bin");
    fs::remove(dir_ / "other-name.bin");
    writeFile(dir_ / "out.bin", std::string(c.earlierLength, 'j'));
    fs::create_hard_link(dir_ / "out.bin", dir_ / "other-name.bin");
    const ToolRun run = marvolix({&c.records == &kTwoRecords ? "two.S28" : "gap.S28", "out.bin"});
    EXPECT_EQ(run.status, 0);
    expectFile("out.bin", c.image);
    expectFile("other-name.bin", c.image);
  }
}

TEST_F(Cli, EmptyInputGivesEmptyOutput) {
  input("empty.S28", "");
  expectRun(marvolix({"empty.S28", "out.bin"}), 0, "");
  expectFile("out.bin", "");
}

TEST_F(Cli, MissingInputLeavesTheOutputAlone) {
  writeFile(dir_ / "out.bin", "keep me");
  expectRun(marvolix({"missing.S28", "out.bin"}), 1, "Open Error at missing.S28\n");
  expectFile("out.bin", "keep me");
}

TEST_F(Cli, DirectoryAsInputIsAnOpenError) {
  fs::create_directory(dir_ / "fw.S28");
  writeFile(dir_ / "out.bin", "keep me");
  expectRun(marvolix({"fw.S28", "out.bin"}), 1, "Open Error at fw.S28\n");
  expectFile("out.bin", "keep me");
}

TEST_F(Cli, UnwritableOutputs) {
  input("in.S28", kTwoRecords);
  fs::create_directory(dir_ / "taken.bin");
  expectRun(marvolix({"in.S28", "nodir/out.bin"}), 1, "Write File Open Error at nodir/out.bin\n");
  expectNoFile("nodir");
  expectRun(marvolix({"in.S28", "taken.bin"}), 1, "Write File Open Error at taken.bin\n");
  EXPECT_TRUE(fs::is_directory(dir_ / "taken.bin"));
  if (geteuid() != 0) {
    writeFile(dir_ / "readonly.bin", "old");
    fs::permissions(dir_ / "readonly.bin", fs::perms::owner_read);
    expectRun(marvolix({"in.S28", "readonly.bin"}), 1, "Write File Open Error at readonly.bin\n");
    expectFile("readonly.bin", "old");
  }
}

TEST_F(Cli, OutputThatIsTheInputIsRefused) {
  input("in.S28", kTwoRecords);
  fs::create_directory(dir_ / "sub");
  fs::create_hard_link(dir_ / "in.S28", dir_ / "hard.S28");
  fs::create_symlink("in.S28", dir_ / "soft.bin");
  for (const char* name : {"in.S28", "./in.S28", "sub/../in.S28", "hard.S28", "soft.bin"}) {
    SCOPED_TRACE(name);
    expectRun(marvolix({"in.S28", name}), 1, std::string("Same File Error at ") + name + "\n");
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "soft.bin"));
}

TEST_F(Cli, FullDeviceIsAWriteError) {
  input("in.S28", kTwoRecords);
  expectRun(marvolix({"in.S28", "/dev/full"}), 1, kTwoRecordsProgress + "Write Error at /dev/full\n");
}

TEST_F(Cli, ReadErrorRemovesThePartialOutput) {
  // Reading this file at offset 0 fails with EIO: a real read error.
  expectRun(marvolix({"/proc/self/mem", "out.bin"}), 1, "Read Error at /proc/self/mem\n");
  expectNoFile("out.bin");
}

TEST_F(Cli, ReadErrorPartWayRemovesThePartialOutput) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "S1050000AABB95\n";
  input("in.S28", text);
  const std::string preload = std::string("LD_PRELOAD=") + MARVOLIX_FAILING_READS;
  // A sanitizer runtime otherwise insists on being loaded first.
  const ToolRun run =
      marvolix({"in.S28", "out.bin"}, {preload, "MARVOLIX_FAIL_AFTER=150000", "ASAN_OPTIONS=verify_asan_link_order=0"});
  EXPECT_EQ(run.status, 1);
  const std::string expected = std::string("address = 00000000\r") + "Read Error at in.S28\n";
  ASSERT_GT(run.out.size(), expected.size());
  EXPECT_EQ(run.out.substr(run.out.size() - expected.size()), expected);
  EXPECT_GT(run.out.size(), expectedBanner().size() + 150000 / 15 * 19) << "lines read before the failure were shown";
  expectNoFile("out.bin");

  // An output reached through a link: the name goes, and the file behind it
  // must not keep the partial image under its other names.
  writeFile(dir_ / "target.bin", "old");
  fs::create_symlink("target.bin", dir_ / "soft.bin");
  fs::create_hard_link(dir_ / "target.bin", dir_ / "hard.bin");
  for (const char* name : {"soft.bin", "hard.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(
        marvolix({"in.S28", name}, {preload, "MARVOLIX_FAIL_AFTER=150000", "ASAN_OPTIONS=verify_asan_link_order=0"})
            .status,
        1);
    expectNoFile(name);
    expectFile("target.bin", "");
  }
}

TEST_F(Cli, LongRecordsAreDecodedWhole) {
  std::string text = "S00600004844521B\n";
  std::string image;
  for (int i = 0; i < 4; ++i) {
    char address[9];
    std::snprintf(address, sizeof address, "%08X", 0x08000000 + 64 * i);
    std::string data;
    for (int b = 0; b < 64; ++b) data.push_back(static_cast<char>(i * 64 + b));
    image += data;
    text += std::string("S345") + address;
    for (unsigned char c : data) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02X", c);
      text += pair;
    }
    text += "00\n";
  }
  input("long.S28", text);
  expectRun(marvolix({"long.S28", "out.bin"}), 0,
            progress({"00000000", "00000000", "08000000", "08000040", "08000080"}));
  expectFile("out.bin", image);
}

TEST_F(Cli, ShiftJisLocaleGetsTheShiftJisBanner) {
  for (const char* setting : {"LC_ALL=ja_JP.SJIS", "LANG=ja_JP.CP932"}) {
    SCOPED_TRACE(setting);
    const ToolRun run = marvolix({}, {setting});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(sameBytes(expectedBanner(true) + " usage:    marvolix <s28file> <binalyfile>\n", run.out));
  }
  // LC_ALL takes precedence over LANG.
  expectRun(marvolix({}, {"LC_ALL=C.UTF-8", "LANG=ja_JP.SJIS"}), 1, " usage:    marvolix <s28file> <binalyfile>\n");
}

// Three or more arguments: the output name is derived from the input.
TEST_F(Cli, DerivedOutputName) {
  input("PROG.S28", kTwoRecords);
  input("x.bin", "argument 2");
  input("y.bin", "argument 3");
  expectRun(marvolix({"PROG.S28", "x.bin", "y.bin"}), 0, kTwoRecordsProgress);
  expectFile("PROG.bin", kTwoRecordsImage);
}

TEST_F(Cli, DerivedOutputIgnoresArgumentsThatNameNothing) {
  input("fw.ABS", kTwoRecords);
  expectRun(marvolix({"fw.ABS", "nodir/a", "", "-x"}), 0, kTwoRecordsProgress);
  expectFile("fw.bin", kTwoRecordsImage);
}

TEST_F(Cli, DerivedFormRefusesOtherNames) {
  input("prog.s28", kTwoRecords);
  expectRun(marvolix({"prog.s28", "a", "b"}), 1, "Illigal File Name !!\n");
  expectNoFile("prog.bin");
  // The input is opened before its name is checked.
  expectRun(marvolix({"missing.txt", "a", "b"}), 1, "Open Error at missing.txt\n");
}

TEST_F(Cli, DerivedOutputThatCannotBeOpened) {
  input("PROG.S28", kTwoRecords);
  fs::create_directory(dir_ / "PROG.bin");
  expectRun(marvolix({"PROG.S28", "a", "b"}), 1, "Write File Open Error at PROG.bin\n");
}

TEST_F(Cli, DerivedOutputThatIsTheInputIsRefused) {
  input("PROG.S28", kTwoRecords);
  fs::create_symlink("PROG.S28", dir_ / "PROG.bin");
  expectRun(marvolix({"PROG.S28", "a", "b"}), 1, "Same File Error at PROG.bin\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "PROG.bin"));
}

TEST_F(Cli, DerivedNameKeepsDirectories) {
  fs::create_directory(dir_ / "fw");
  input("fw/APP.S28", kTwoRecords);
  expectRun(marvolix({"fw/APP.S28", "a", "b"}), 0, kTwoRecordsProgress);
  expectFile("fw/APP.bin", kTwoRecordsImage);
}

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
  expectRun(marvolix({"in.S28", "out.bin"}), 0, progress({"00000000", "00001000"}));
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
  Streams streams;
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
  Streams streams;
  streams.stdoutFd = ends[1];
  const ToolRun run = marvolix({"in.S28", "out.bin"}, {}, streams);
  close(ends[1]);
  EXPECT_EQ(run.status, 0);
  expectFile("out.bin", kTwoRecordsImage);
}

TEST_F(Cli, ClosedStandardStreamsNeverReachTheImage) {
  if (std::getenv("MARVOLIX_WRAPPER") != nullptr) GTEST_SKIP() << "a wrapper needs the standard streams itself";
  input("in.S28", kTwoRecords);
  Streams streams;
  streams.closeAll = true;
  EXPECT_EQ(marvolix({"in.S28", "out.bin"}, {}, streams).status, 0);
  expectFile("out.bin", kTwoRecordsImage);
}

TEST_F(Cli, InterruptRemovesThePartialOutput) {
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signalNumber));
    const fs::path fifo = dir_ / "in.S28";
    fs::remove(fifo);
    mkfifo(fifo.c_str(), 0644);
    const Child child = start({"in.S28", "out.bin"});
    const int feed = open(fifo.c_str(), O_WRONLY);  // waits for the tool to open its input
    ASSERT_GE(feed, 0);
    const std::string firstLine = "S1050000AABB95\nS10500";
    ASSERT_EQ(write(feed, firstLine.data(), firstLine.size()), static_cast<ssize_t>(firstLine.size()));
    for (int i = 0; i < 500 && !fs::exists(dir_ / "out.bin"); ++i) usleep(10000);
    ASSERT_TRUE(fs::exists(dir_ / "out.bin")) << "the output was never opened";
    usleep(100000);  // the tool now waits for the rest of its input
    kill(child.pid, signalNumber);
    const ToolRun run = checked(finishProgram(child));
    close(feed);
    EXPECT_EQ(run.status, 128 + signalNumber) << "the tool must end by the signal itself";
    expectNoFile("out.bin");
  }
}

// On a terminal the progress lines are handed over in batches: every one of
// them must still arrive, in order and byte for byte.
TEST_F(Cli, TerminalGetsEveryProgressLine) {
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
  int terminal = -1;
  int device = -1;
  ASSERT_EQ(openpty(&terminal, &device, nullptr, nullptr, nullptr), 0);
  struct termios raw {};
  tcgetattr(device, &raw);
  cfmakeraw(&raw);  // no line-end translation: the bytes arrive as written
  tcsetattr(device, TCSANOW, &raw);
  Streams streams;
  streams.stdoutFd = device;
  const Child child = start({"in.S28", "out.bin"}, streams);
  close(device);
  std::string shown;
  char block[65536];
  for (ssize_t got; (got = read(terminal, block, sizeof block)) > 0;)
    shown.append(block, static_cast<std::size_t>(got));
  close(terminal);
  EXPECT_EQ(checked(finishProgram(child)).status, 0);
  EXPECT_TRUE(sameBytes(expectedBanner() + expected, shown));
}

std::string s3Records(std::size_t bytes) {
  std::string text;
  for (std::size_t offset = 0; offset < bytes; offset += 32) {
    char line[32];
    std::snprintf(line, sizeof line, "S325%08zX", offset);
    text += line + std::string(64, 'A') + "00\n";
  }
  return text;
}

TEST_F(Cli, FullDiskIsAWriteErrorAndLeavesNoFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs: disk-full case NOT checked";
  fs::create_directory(dir_ / "small");
  if (mount("tmpfs", (dir_ / "small").c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: disk-full case NOT checked";
  }
  input("in.S28", s3Records(256 * 1024));
  const ToolRun run = marvolix({"in.S28", "small/out.bin"});
  EXPECT_EQ(run.status, 1);
  const std::string tail = "Write Error at small/out.bin\n";
  EXPECT_TRUE(run.out.size() > tail.size() && run.out.compare(run.out.size() - tail.size(), tail.size(), tail) == 0)
      << "ends with: " << run.out.substr(run.out.size() > 60 ? run.out.size() - 60 : 0);
  expectNoFile("small/out.bin");
  umount((dir_ / "small").c_str());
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
  expectRun(run, 0, progress({"00000000"}));
  expectFile("out.bin", std::string(0xAA - 5, '\xAA'));  // count AA, all digits A
  EXPECT_LT(peakKib - baselineKib, 4096) << "peak " << peakKib << " KiB against " << baselineKib << " KiB";
}

std::optional<std::string> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    const fs::path candidate = fs::path(d) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Random images written as S-records by binutils must come back unchanged.
TEST_F(Cli, RoundTripThroughObjcopy) {
  const std::optional<std::string> objcopy = findProgram("objcopy");
  if (!objcopy) GTEST_SKIP() << "objcopy not found: the round trip against binutils was NOT checked";
  std::mt19937 random(20261222);
  struct Shape {
    const char* length;
    bool forceS3;
    const char* address;
    std::size_t size;
  };
  const Shape shapes[] = {{"16", false, "0x0", 1000},        {"64", false, "0x100", 4099},
                          {"250", false, "0x20000", 10000},  {"16", true, "0x08000000", 777},
                          {"64", true, "0xFFFF0000", 65536}, {"250", true, "0x80000000", 3}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::string("srec-len ") + shape.length + " at " + shape.address);
    std::string data(shape.size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    writeFile(dir_ / "data.bin", data);
    std::vector<std::string> args{
        "-I", "binary", "-O", "srec", "--srec-len", shape.length, "--change-addresses", shape.address};
    if (shape.forceS3) args.push_back("--srec-forceS3");
    args.insert(args.end(), {"data.bin", "data.srec"});
    ASSERT_EQ(runProgram(dir_, *objcopy, args).status, 0);
    EXPECT_EQ(marvolix({"data.srec", "image.bin"}).status, 0);
    EXPECT_TRUE(sameBytes(data, readFile(dir_ / "image.bin")));
  }
}

}  // namespace
}  // namespace marvolix
