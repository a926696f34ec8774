// A message printed after the run (Read Error, Write Error, Same File Error
// at the end) starts a line of its own also when standard output is
// redirected, so that a log shows it at the start of a line; the progress
// lines before it keep their bytes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace marvolix {
namespace {

namespace fs = std::filesystem;
using testing::expectedBanner;
using testing::progressLines;

struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs `program` in `directory`, standard output redirected to a file.
ToolRun runRedirected(const fs::path& directory, const std::string& program, std::vector<std::string> args,
                      const std::vector<std::string>& environment) {
  const fs::path outPath = directory / "stdout.txt";
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& word : args) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || chdir(directory.c_str()) != 0) _exit(126);
    dup2(out, 1);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ToolRun run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = testing::readFile(outPath.string());
  return run;
}

const std::string kPreloadFaults = std::string("LD_PRELOAD=") + MARVOLIX_FAULTS;
// AddressSanitizer would refuse a library preloaded before its own.
const std::string kAnyLinkOrder = "ASAN_OPTIONS=verify_asan_link_order=0";
const std::string kTwoRecords = "S1050010AABB85\nS1050020CCDD41\n";
const std::string kTwoRecordsProgress = progressLines({"00000000", "00000010"});

struct LateCase {
  const char* rule;
  bool preloadFaults;
  std::string input;
  std::vector<std::string> args;
  std::vector<std::string> environment;
  std::string afterBanner;
};

const std::vector<LateCase> kLateCases = {
    {"write error after progress (a full device)",
     false,
     kTwoRecords,
     {"in.S28", "/dev/full"},
     {},
     kTwoRecordsProgress + "\nWrite Error at /dev/full\n"},
    {"write error at the rename, after progress",
     true,
     kTwoRecords,
     {"in.S28", "out.bin"},
     {"MARVOLIX_FAIL_RENAME=1", "MARVOLIX_NO_TMPFILE=1"},
     kTwoRecordsProgress + "\nWrite Error at out.bin\n"},
    {"write error at the rename, no progress text before it",
     true,
     "",
     {"in.S28", "out.bin"},
     {"MARVOLIX_FAIL_RENAME=1", "MARVOLIX_NO_TMPFILE=1"},
     "Write Error at out.bin\n"},
    {"read error before the first line",
     false,
     "",
     {"/proc/self/mem", "out.bin"},
     {},
     "Read Error at /proc/self/mem\n"},
    {"a complete run ends in the bare carriage return",
     false,
     kTwoRecords,
     {"in.S28", "out.bin"},
     {},
     kTwoRecordsProgress},
};

TEST(LateMessage, StartsALineWhenRedirected) {
  for (const LateCase& c : kLateCases) {
    SCOPED_TRACE(c.rule);
    const std::string directory = testing::makeTemporaryDirectory("late-message");
    ASSERT_FALSE(directory.empty());
    {
      std::FILE* file = std::fopen((fs::path(directory) / "in.S28").c_str(), "wb");
      ASSERT_NE(file, nullptr);
      std::fwrite(c.input.data(), 1, c.input.size(), file);
      std::fclose(file);
    }
    std::vector<std::string> environment = c.environment;
    if (c.preloadFaults) environment.insert(environment.end(), {kPreloadFaults, kAnyLinkOrder});
    const ToolRun run = runRedirected(directory, MARVOLIX_BINARY, c.args, environment);
    const bool failed = c.afterBanner.back() == '\n';
    EXPECT_EQ(run.status, failed ? 1 : 0);
    EXPECT_TRUE(testing::sameBytes(expectedBanner() + c.afterBanner, run.out));
    fs::remove_all(directory);
  }
}

// A read error part-way: every progress line printed before it as it was,
// then the message at the start of a line.
TEST(LateMessage, ReadErrorAfterProgressStartsALine) {
  const std::string directory = testing::makeTemporaryDirectory("late-message");
  ASSERT_FALSE(directory.empty());
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "S1050000AABB95\n";
  {
    std::FILE* file = std::fopen((fs::path(directory) / "in.S28").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  const ToolRun run = runRedirected(directory, MARVOLIX_BINARY, {"in.S28", "out.bin"},
                                    {kPreloadFaults, kAnyLinkOrder, "MARVOLIX_FAIL_AFTER=150000"});
  EXPECT_EQ(run.status, 1);
  const std::string message = "\r\nRead Error at in.S28\n";
  ASSERT_GT(run.out.size(), expectedBanner().size() + message.size());
  EXPECT_EQ(run.out.substr(run.out.size() - message.size()), message);
  const std::string progress =
      run.out.substr(expectedBanner().size(), run.out.size() - expectedBanner().size() - message.size() + 1);
  ASSERT_EQ(progress.size() % 19, 0u);
  std::string expected = progressLines({"00000000"});
  while (expected.size() < progress.size()) expected += progressLines({"00000000"});
  EXPECT_TRUE(testing::sameBytes(expected, progress));
  fs::remove_all(directory);
}

}  // namespace
}  // namespace marvolix
