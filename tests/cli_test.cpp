// Whole-program tests: the built tool runs in a fresh temporary directory,
// and each case checks the exact standard output, the exit status, the files
// left behind, and that every input file still holds its original bytes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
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

std::string readFile(const fs::path& path) { return testing::readFile(path.string()); }

void writeFile(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// A looping regression must fail its test, not fill the disk: every file the
// child writes (its image, its captured output) stops at this size, and its
// processor time at kChildCpuSeconds. A test that needs more sets its own.
constexpr rlim_t kChildFileSizeLimit = 64 << 20;
constexpr rlim_t kChildCpuSeconds = 300;

// How a child starts. By default stdout and stderr go to files that ToolRun
// then holds, and it may not dump core into the test's directory.
struct ChildSetup {
  const char* stdinPath = nullptr;  // nullptr: /dev/null
  int stdoutFd = -1;                // -1: captured in a file
  bool closeAll = false;            // start with 0, 1 and 2 closed
  rlim_t fileSizeLimit = kChildFileSizeLimit;
  rlim_t stackLimit = 0;     // 0: as inherited
  rlim_t openFileLimit = 0;  // 0: as inherited; else also no descriptor but 0, 1, 2
  bool asNobody = false;     // when the tests run as root
  int ignoredSignal = 0;     // started with this signal ignored, as in a background job
};

constexpr uid_t kNobody = 65534;

void limit(int resource, rlim_t value) {
  const struct rlimit limits { value, value };
  setrlimit(resource, &limits);
}

struct Child {
  pid_t pid = -1;
  fs::path outPath;
  fs::path errPath;
};

// Starts `program` in `directory` with the locale variables cleared, plus
// `environment` on top.
Child spawnProgram(const fs::path& directory, const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment = {}, ChildSetup streams = {}) {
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
    if (streams.openFileLimit != 0) {
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      limit(RLIMIT_NOFILE, streams.openFileLimit);
    }
    limit(RLIMIT_CORE, 0);
    if (streams.ignoredSignal != 0) signal(streams.ignoredSignal, SIG_IGN);
    limit(RLIMIT_FSIZE, streams.fileSizeLimit);
    limit(RLIMIT_CPU, kChildCpuSeconds);
    if (streams.stackLimit != 0) limit(RLIMIT_STACK, streams.stackLimit);
    if (streams.asNobody && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(125);
    }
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
                   const std::vector<std::string>& environment = {}, ChildSetup streams = {}) {
  return finishProgram(spawnProgram(directory, program, args, environment, streams));
}

using testing::progressLines;

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::makeTemporaryDirectory("cli");
    ASSERT_FALSE(dir_.empty());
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
                   ChildSetup streams = {}) {
    return checked(runProgram(dir_, MARVOLIX_BINARY, args, environment, streams));
  }

  Child start(const std::vector<std::string>& args, ChildSetup streams = {},
              const std::vector<std::string>& environment = {}) {
    return spawnProgram(dir_, MARVOLIX_BINARY, args, environment, streams);
  }

  // The names in the test's directory (or in `sub` below it).
  std::set<std::string> namesHere(const std::string& sub = "") {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / sub)) names.insert(entry.path().filename().string());
    return names;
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
const std::string kTwoRecordsProgress = progressLines({"00000000", "00000000", "00000100", "00000110"});

const std::string kUsage = " usage:    marvolix <s28file> <binalyfile>\n";

// The cases that share one shape, as rows: what the directory holds, the
// arguments, what is shown after the banner, the status, and what the
// directory holds afterwards. Every file set up and not named in `after`
// must still hold its bytes; every name in `absent` must not exist.
struct CliCase {
  const char* rule;
  std::map<std::string, std::string> files;
  std::vector<std::string> args;
  int status;
  std::string shown;
  std::map<std::string, std::string> after;
  std::vector<std::string> absent;
  std::vector<std::string> directories = {};
  std::map<std::string, std::string> symlinks = {};   // name, and what it points to
  std::map<std::string, std::string> hardLinks = {};  // name, and the file it is another name of
};

const std::map<std::string, std::string> kInput = {{"in.S28", kTwoRecords}};

const CliCase kCliCases[] = {
    {"no arguments: usage, nothing opened", kInput, {}, 1, kUsage, {}, {"out.bin"}},
    {"one argument: usage", kInput, {"in.S28"}, 1, kUsage, {}, {"in.bin"}},
    {"two names", kInput, {"in.S28", "out.bin"}, 0, kTwoRecordsProgress, {{"out.bin", kTwoRecordsImage}}, {}},
    {"empty input: empty output", {{"empty.S28", ""}}, {"empty.S28", "out.bin"}, 0, "", {{"out.bin", ""}}, {}},
    {"missing input leaves the output alone",
     {{"out.bin", "keep me"}},
     {"missing.S28", "out.bin"},
     1,
     "Open Error at missing.S28\n",
     {},
     {}},
    {"a directory is no input",
     {{"out.bin", "keep me"}},
     {"fw.S28", "out.bin"},
     1,
     "Open Error at fw.S28\n",
     {},
     {},
     {"fw.S28"}},
    {"output in a missing directory",
     kInput,
     {"in.S28", "nodir/out.bin"},
     1,
     "Write File Open Error at nodir/out.bin\n",
     {},
     {"nodir"}},
    {"a directory as output",
     kInput,
     {"in.S28", "taken.bin"},
     1,
     "Write File Open Error at taken.bin\n",
     {},
     {},
     {"taken.bin"}},
    {"the output is the input", kInput, {"in.S28", "in.S28"}, 1, "Same File Error at in.S28\n", {}, {}},
    {"the input by another spelling",
     kInput,
     {"in.S28", "sub/../in.S28"},
     1,
     "Same File Error at sub/../in.S28\n",
     {},
     {},
     {"sub"}},
    {"the input by a hard link",
     kInput,
     {"in.S28", "hard.S28"},
     1,
     "Same File Error at hard.S28\n",
     {},
     {},
     {},
     {},
     {{"hard.S28", "in.S28"}}},
    {"the input by a symbolic link",
     kInput,
     {"in.S28", "soft.bin"},
     1,
     "Same File Error at soft.bin\n",
     {},
     {},
     {},
     {{"soft.bin", "in.S28"}}},
    {"a full device", kInput, {"in.S28", "/dev/full"}, 1, kTwoRecordsProgress + "Write Error at /dev/full\n", {}, {}},
    {"a read error at once (/proc/self/mem fails at offset 0)",
     {},
     {"/proc/self/mem", "out.bin"},
     1,
     "Read Error at /proc/self/mem\n",
     {},
     {"out.bin"}},
    // Three or more arguments: the output name is derived from the input.
    {"derived name; arguments 2 and 3 untouched",
     {{"PROG.S28", kTwoRecords}, {"x.bin", "argument 2"}, {"y.bin", "argument 3"}},
     {"PROG.S28", "x.bin", "y.bin"},
     0,
     kTwoRecordsProgress,
     {{"PROG.bin", kTwoRecordsImage}},
     {}},
    {"derived name; further arguments name nothing",
     {{"fw.ABS", kTwoRecords}},
     {"fw.ABS", "nodir/a", "", "-x"},
     0,
     kTwoRecordsProgress,
     {{"fw.bin", kTwoRecordsImage}},
     {}},
    {"derived form refuses a lower-case extension",
     {{"prog.s28", kTwoRecords}},
     {"prog.s28", "a", "b"},
     1,
     "Illigal File Name !!\n",
     {},
     {"prog.bin"}},
    {"the input is opened before its name is checked",
     {},
     {"missing.txt", "a", "b"},
     1,
     "Open Error at missing.txt\n",
     {},
     {"missing.bin"}},
    {"derived output that cannot be opened",
     {{"PROG.S28", kTwoRecords}},
     {"PROG.S28", "a", "b"},
     1,
     "Write File Open Error at PROG.bin\n",
     {},
     {},
     {"PROG.bin"}},
    {"derived output that is the input",
     {{"PROG.S28", kTwoRecords}},
     {"PROG.S28", "a", "b"},
     1,
     "Same File Error at PROG.bin\n",
     {},
     {},
     {},
     {{"PROG.bin", "PROG.S28"}}},
    {"derived name keeps directories",
     {{"fw/APP.S28", kTwoRecords}},
     {"fw/APP.S28", "a", "b"},
     0,
     kTwoRecordsProgress,
     {{"fw/APP.bin", kTwoRecordsImage}},
     {},
     {"fw"}},
    // The 15-character cap counts UTF-8 characters and never splits one.
    {"multi-byte stem under the cap",
     {{"aファームウェア.S28", kTwoRecords}},
     {"aファームウェア.S28", "a", "b"},
     0,
     kTwoRecordsProgress,
     {{"aファームウェア.bin", kTwoRecordsImage}},
     {}},
    {"15 three-byte characters",
     {{"ファームウェアのイメージファイル一式.S28", kTwoRecords}},
     {"ファームウェアのイメージファイル一式.S28", "a", "b"},
     0,
     kTwoRecordsProgress,
     {{"ファームウェアのイメージファイ.bin", kTwoRecordsImage}},
     {}},
    {"the 15th character is multi-byte",
     {{"abcdefghijklmnＡＢ.S28", kTwoRecords}},
     {"abcdefghijklmnＡＢ.S28", "a", "b"},
     0,
     kTwoRecordsProgress,
     {{"abcdefghijklmnＡ.bin", kTwoRecordsImage}},
     {}},
    {"a multi-byte 16th character is left out",
     {{"abcdefghijklmnoＡ.S28", kTwoRecords}},
     {"abcdefghijklmnoＡ.S28", "a", "b"},
     0,
     kTwoRecordsProgress,
     {{"abcdefghijklmno.bin", kTwoRecordsImage}},
     {}},
};

TEST_F(Cli, Table) {
  for (const CliCase& c : kCliCases) {
    SCOPED_TRACE(c.rule);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    inputs_.clear();
    for (const std::string& directory : c.directories) fs::create_directories(dir_ / directory);
    for (const auto& [name, content] : c.files) {
      fs::create_directories((dir_ / name).parent_path());
      if (c.after.count(name) == 0) {
        input(name, content);
      } else {
        writeFile(dir_ / name, content);
      }
    }
    for (const auto& [name, target] : c.symlinks) fs::create_symlink(target, dir_ / name);
    for (const auto& [name, file] : c.hardLinks) fs::create_hard_link(dir_ / file, dir_ / name);
    expectRun(marvolix(c.args), c.status, c.shown);
    for (const auto& [name, content] : c.after) expectFile(name, content);
    for (const std::string& name : c.absent) expectNoFile(name);
    for (const auto& [name, target] : c.symlinks) EXPECT_TRUE(fs::is_symlink(dir_ / name)) << name;
    for (const std::string& directory : c.directories) EXPECT_TRUE(fs::is_directory(dir_ / directory)) << directory;
  }
}

// Whether the user nobody may run the built tool in `directory` (a checkout
// under /root, say, is closed to it).
bool nobodyCanRunIn(const fs::path& directory) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    _exit(access(MARVOLIX_BINARY, X_OK) == 0 && access(MARVOLIX_FAULTS, R_OK) == 0 &&
                  access(directory.c_str(), X_OK) == 0
              ? 0
              : 1);
  }
  int status = 1;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Root may write any file: as root the tool runs as nobody.
TEST_F(Cli, ReadOnlyOutputIsRefusedAndKept) {
  ChildSetup setup;
  setup.asNobody = geteuid() == 0;
  if (setup.asNobody) {
    fs::permissions(dir_, fs::perms::all);
    if (!nobodyCanRunIn(dir_)) GTEST_SKIP() << "the user nobody cannot run the built tool here: NOT checked";
  }
  input("in.S28", kTwoRecords);
  writeFile(dir_ / "readonly.bin", "old");
  fs::permissions(dir_ / "readonly.bin", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  expectRun(marvolix({"in.S28", "readonly.bin"}, {}, setup), 1, "Write File Open Error at readonly.bin\n");
  expectFile("readonly.bin", "old");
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
            progressLines({"00000000", "00000000", "08000000", "08000040", "08000080"}));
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

// S3 records of 32 bytes for an image of `bytes` bytes, every data byte
// `digit` twice: 'A' gives 0xAA.
std::string s3Records(std::size_t bytes, char digit = 'A') {
  std::string text;
  for (std::size_t offset = 0; offset < bytes; offset += 32) {
    char line[32];
    std::snprintf(line, sizeof line, "S325%08zX", offset);
    text += line + std::string(64, digit) + "00\n";
  }
  return text;
}

// The progress lines that s3Records(bytes) shows.
std::string progressLinesOfS3Records(std::size_t bytes) {
  std::string out;
  for (std::size_t offset = 0; offset < bytes; offset += 32) {
    char line[32];
    std::snprintf(line, sizeof line, "address = %08zX\r", offset == 0 ? 0 : offset - 32);
    out += line;
  }
  return out;
}

std::string s3Image(std::size_t bytes, char digit = 'A') {
  return std::string(bytes, static_cast<char>(testing::bytesFromHex(std::string(2, digit))[0]));
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string preloadFaults() { return std::string("LD_PRELOAD=") + MARVOLIX_FAULTS; }
// A sanitizer runtime otherwise insists on being loaded first.
const std::string kAnyLinkOrder = "ASAN_OPTIONS=verify_asan_link_order=0";

void writeAllTo(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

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
    EXPECT_TRUE(endsWith(run.out, c.message)) << run.out.substr(run.out.size() > 60 ? run.out.size() - 60 : 0);
    expectFile("out.bin", kEarlier);
    EXPECT_EQ(namesHere(), (std::set<std::string>{"in.S28", "out.bin"}));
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
    EXPECT_TRUE(endsWith(run.out, "Write Error at small/out.bin\n"));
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
            progressLinesOfS3Records(512 * 1024) + "Write Error at " + device + "\n");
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
      EXPECT_TRUE(endsWith(run.out, "Write File Open Error at out.bin\n")) << run.out;
      expectFile("out.bin", kEarlier);
    }
    EXPECT_EQ(namesHere(), (std::set<std::string>{"in.S28", "out.bin"}));
  }
}

// A name flipped between a link to the input and another file while the
// tool starts: the input is never touched, whichever the tool sees.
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
      EXPECT_TRUE(endsWith(run.out, "Same File Error at out.bin\n")) << run.out;
    }
  }
  done = true;
  flipper.join();
  EXPECT_GT(refused, 0) << "the race never showed the link to the input";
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
  ChildSetup streams;
  streams.stdoutFd = terminal.device;
  const Child child = start({"in.S28", "out.bin"}, streams);
  close(terminal.device);
  terminal.device = -1;
  const std::string shown = terminal.readFor(10000);
  EXPECT_EQ(checked(finishProgram(child)).status, 0);
  ASSERT_TRUE(shown.starts_with(expectedBanner()));
  const std::string lines = shown.substr(expectedBanner().size());
  EXPECT_TRUE(endsWith(lines, expected.substr(expected.size() - kProgressLine) + "\n"))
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
  ChildSetup streams;
  streams.stdoutFd = terminal.device;
  const Child child = start({"in.S28", "out.bin"}, streams);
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

// A name's control characters could drive the terminal; there they are
// shown escaped, while redirected output keeps every byte.
TEST_F(Cli, ControlCharactersInNamesAreEscapedOnATerminal) {
  const std::string name = "fw\x1b[2J\x7f\x01.S28";
  Terminal terminal;
  ASSERT_GE(terminal.device, 0);
  ChildSetup streams;
  streams.stdoutFd = terminal.device;
  const Child child = start({name, "o"}, streams);
  close(terminal.device);
  terminal.device = -1;
  const std::string shown = terminal.readFor(5000);
  EXPECT_EQ(checked(finishProgram(child)).status, 1);
  EXPECT_TRUE(endsWith(shown, "Open Error at fw\\x1B[2J\\x7F\\x01.S28\n")) << shown.substr(shown.size() - 40);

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
  ChildSetup streams;
  streams.stdoutFd = terminal.device;
  const Child child = start({"in.S28", "o"}, streams, failing);
  close(terminal.device);
  terminal.device = -1;
  const std::string shown = terminal.readFor(10000);
  EXPECT_EQ(checked(finishProgram(child)).status, 1);
  EXPECT_TRUE(endsWith(shown, "address = 00000000\r\nRead Error at in.S28\n"))
      << shown.substr(shown.size() > 60 ? shown.size() - 60 : 0);

  const ToolRun redirected = marvolix({"in.S28", "o"}, failing);
  EXPECT_TRUE(endsWith(redirected.out, "address = 00000000\rRead Error at in.S28\n"));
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

// What the earlier file under the output's name is, for the replacement table.
enum class Earlier {
  None,
  Regular,          // mode 06754: every permission bit must come back
  OwnSetId,         // nobody's own file, mode 06754: the first write clears set-ID bits
  HardLink,         // another name, other.bin, shows the same file
  SymbolicLink,     // out.bin leads to sub/target.bin
  OthersFile,       // root's 0666 file in a shared 0777 directory, run as nobody
  GroupNotOurs,     // nobody's own file whose group is root, run as nobody
  LockedDirectory,  // root's 0555 directory holding a 0666 file, run as nobody
  WithAcl,          // an ACL entry for nobody
  InheritsAcl,      // no ACL of its own, in a directory whose default ACL a new file inherits
  WithAttribute,    // a user.* extended attribute
};

// How the run ends.
enum class Ending { Completes, WriteError, CloseFails, LinkFails, RenameFails, Signal, SecondRun };

struct EarlierKind {
  Earlier earlier;
  const char* rule;
  bool inPlace;  // the earlier file itself is written, not replaced
  bool asNobody;
};

const EarlierKind kEarlierKinds[] = {
    {Earlier::None, "no earlier file", false, false},
    {Earlier::Regular, "a regular file", false, false},
    {Earlier::OwnSetId, "the user's own set-ID file", false, true},
    {Earlier::HardLink, "a hard-linked file", true, false},
    {Earlier::SymbolicLink, "a symbolic link", false, false},
    {Earlier::OthersFile, "another user's file", true, true},
    {Earlier::GroupNotOurs, "a group not ours", true, true},
    {Earlier::LockedDirectory, "a directory without write", true, true},
    {Earlier::WithAcl, "a file with an ACL", false, false},
    {Earlier::InheritsAcl, "a file without an ACL where new files get one", false, false},
    {Earlier::WithAttribute, "a file with an attribute", false, false},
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
    if ((kind.earlier == Earlier::WithAcl || kind.earlier == Earlier::InheritsAcl) && !acl) continue;
    for (const EndingKind& end : kEndings) {
      SCOPED_TRACE(std::string(kind.rule) + ", " + end.rule);
      const fs::path row = dir_ / "row";
      fs::remove_all(row);
      fs::create_directories(row / "sub");
      fs::permissions(row, fs::perms::all);
      std::string name = "row/out.bin";
      fs::path file = row / "out.bin";  // where the image lands
      switch (kind.earlier) {
        case Earlier::None: break;
        case Earlier::SymbolicLink:
          file = row / "sub/target.bin";
          fs::create_symlink("sub/target.bin", row / "out.bin");
          break;
        case Earlier::LockedDirectory:
          fs::create_directory(row / "locked");
          name = "row/locked/out.bin";
          file = row / "locked/out.bin";
          break;
        default: break;
      }
      if (kind.earlier != Earlier::None) writeFile(file, kEarlier);
      switch (kind.earlier) {
        case Earlier::Regular: chmod(file.c_str(), 06754); break;
        case Earlier::OwnSetId:
          ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
          chmod(file.c_str(), 06754);
          break;
        case Earlier::HardLink: fs::create_hard_link(file, row / "other.bin"); break;
        case Earlier::OthersFile: chmod(file.c_str(), 0666); break;
        case Earlier::GroupNotOurs:
          ASSERT_EQ(chown(file.c_str(), kNobody, 0), 0);
          chmod(file.c_str(), 0664);
          break;
        case Earlier::LockedDirectory:
          chmod(file.c_str(), 0666);
          chmod((row / "locked").c_str(), 0555);
          break;
        case Earlier::WithAcl: runProgram(dir_, "setfacl", {"-m", "u:nobody:rw", file.string()}); break;
        case Earlier::InheritsAcl: runProgram(dir_, "setfacl", {"-d", "-m", "u:nobody:rw", row.string()}); break;
        case Earlier::WithAttribute: setxattr(file.c_str(), "user.origin", "bench 7", 7, 0); break;
        default: break;
      }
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
        EXPECT_TRUE(endsWith(run.out, "Write Error at " + name + "\n")) << run.out.substr(run.out.size() - 40);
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
        if (kind.earlier == Earlier::WithAttribute) {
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
}  // namespace marvolix
