// The whole-program tests' process harness: the built tool runs in a fresh
// temporary directory, and each case checks the exact standard output, the
// exit status, the files left behind, and that every input file still holds
// its original bytes.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace marvolix::testing {

namespace fs = std::filesystem;

// What a finished child left: its exit status (128 + the signal that ended
// it), and what it wrote to standard output and standard error.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Makes `content` the whole of the file at `path`.
void writeFile(const fs::path& path, const std::string& content);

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
  rlim_t stackLimit = 0;         // 0: as inherited
  rlim_t openFileLimit = 0;      // 0: as inherited; else also no descriptor but 0, 1, 2
  rlim_t addressSpaceLimit = 0;  // 0: as inherited
  bool asNobody = false;         // when the tests run as root
  int ignoredSignal = 0;         // started with this signal ignored, as in a background job
};

constexpr uid_t kNobody = 65534;

// A started child and the files that capture its output.
struct Child {
  pid_t pid = -1;
  fs::path outPath;
  fs::path errPath;
};

// Starts `program` in `directory` with the locale variables cleared, plus
// `environment` on top; the tool itself under MARVOLIX_WRAPPER when set.
Child spawnProgram(const fs::path& directory, const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment = {}, ChildSetup streams = {});

// Waits for `child` and collects what it left; its peak memory in `peakKib`.
ToolRun finishProgram(const Child& child, long* peakKib = nullptr);

// spawnProgram and finishProgram in one.
ToolRun runProgram(const fs::path& directory, const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment = {}, ChildSetup streams = {});

// Whether the user nobody may run the built tool in `directory` (a checkout
// under /root, say, is closed to it).
bool nobodyCanRunIn(const fs::path& directory);

// The program called `name` on PATH.
std::optional<std::string> findProgram(const std::string& name);

// The environment that loads tests/fault_injection.cpp into the tool, and
// the setting that lets a sanitizer runtime be loaded after it.
std::string preloadFaults();
inline const std::string kAnyLinkOrder = "ASAN_OPTIONS=verify_asan_link_order=0";

// Writes all of `bytes` to `fd`, stopping at the first failed write.
void writeAllTo(int fd, const std::string& bytes);

// S3 records of 32 bytes for an image of `bytes` bytes, every data byte
// `digit` twice: 'A' gives 0xAA.
std::string s3Records(std::size_t bytes, char digit = 'A');
// The progress lines that s3Records(bytes) shows, and the image it gives.
std::string progressLinesOfS3Records(std::size_t bytes);
std::string s3Image(std::size_t bytes, char digit = 'A');

// Two data records with a gap between them, the image and the progress
// lines they give. Inline, so that each is made before the tables of any
// file that includes this header.
inline const std::string kTwoRecords = "S00600004844521B\r\nS1050100AABB94\r\nS1050110CCDD42\r\nS9030000FC\r\n";
inline const std::string kTwoRecordsImage = bytesFromHex("AABB") + zeros(14) + bytesFromHex("CCDD");
inline const std::string kTwoRecordsProgress = progressLines({"00000000", "00000000", "00000100", "00000110"});

// The fixture of the whole-program tests: a fresh directory for each test,
// removed after it, and the inputs put there, checked after every run.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An input file whose bytes are checked again after every run.
  void input(const std::string& name, const std::string& content);

  // The tool run in the directory to its end, then checked().
  ToolRun marvolix(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
                   ChildSetup streams = {});

  // The tool started in the directory; finishProgram collects it.
  Child start(const std::vector<std::string>& args, ChildSetup streams = {},
              const std::vector<std::string>& environment = {});

  // The names in the test's directory (or in `sub` below it).
  std::set<std::string> namesHere(const std::string& sub = "");

  // Every run leaves standard error empty and the inputs as they were.
  ToolRun checked(ToolRun run);

  // The status, and standard output exactly: the banner, then `afterBanner`.
  static void expectRun(const ToolRun& run, int status, const std::string& afterBanner);

  void expectFile(const std::string& name, const std::string& content);
  void expectNoFile(const std::string& name);

  fs::path dir_;
  std::map<std::string, std::string> inputs_;
};

}  // namespace marvolix::testing
