// A message printed after the run (Read Error, Write Error, Same File Error
// at the end) starts a line of its own also when standard output is
// redirected, so that a log shows it at the start of a line; the progress
// lines before it keep their bytes.
#include <string>
#include <vector>

#include "tests/tool_run.h"

namespace marvolix::testing {
namespace {

const std::string kShortRecords = "S1050010AABB85\nS1050020CCDD41\n";
const std::string kShortRecordsProgress = progressLines({"00000000", "00000010"});

struct LateCase {
  const char* rule;
  std::string input = {};
  std::vector<std::string> args;
  std::vector<std::string> environment = {};  // with fault injection when not empty
  int status;
  std::string afterBanner;
};

TEST_F(Cli, LateMessageStartsALineWhenRedirected) {
  const std::vector<std::string> failRename = {"MARVOLIX_FAIL_RENAME=1", "MARVOLIX_NO_TMPFILE=1"};
  const LateCase cases[] = {
      {.rule = "write error after progress (a full device)",
       .input = kShortRecords,
       .args = {"in.S28", "/dev/full"},
       .status = 1,
       .afterBanner = kShortRecordsProgress + "\nWrite Error at /dev/full\n"},
      {.rule = "write error at the rename, after progress",
       .input = kShortRecords,
       .args = {"in.S28", "out.bin"},
       .environment = failRename,
       .status = 1,
       .afterBanner = kShortRecordsProgress + "\nWrite Error at out.bin\n"},
      {.rule = "write error at the rename, no progress text before it",
       .input = "",
       .args = {"in.S28", "out.bin"},
       .environment = failRename,
       .status = 1,
       .afterBanner = "Write Error at out.bin\n"},
      {.rule = "read error before the first line",
       .input = "",
       .args = {"/proc/self/mem", "out.bin"},
       .status = 1,
       .afterBanner = "Read Error at /proc/self/mem\n"},
      {.rule = "a complete run ends in the bare carriage return",
       .input = kShortRecords,
       .args = {"in.S28", "out.bin"},
       .status = 0,
       .afterBanner = kShortRecordsProgress},
  };
  for (const LateCase& c : cases) {
    SCOPED_TRACE(c.rule);
    input("in.S28", c.input);
    std::vector<std::string> environment = c.environment;
    if (!environment.empty()) environment.insert(environment.end(), {preloadFaults(), kAnyLinkOrder});
    expectRun(marvolix(c.args, environment), c.status, c.afterBanner);
  }
}

// A read error part-way: every progress line printed before it as it was,
// then the message at the start of a line.
TEST_F(Cli, LateReadErrorAfterProgressStartsALine) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "S1050000AABB95\n";
  input("in.S28", text);
  const ToolRun run = marvolix({"in.S28", "out.bin"}, {preloadFaults(), kAnyLinkOrder, "MARVOLIX_FAIL_AFTER=150000"});
  EXPECT_EQ(run.status, 1);
  const std::string message = "\r\nRead Error at in.S28\n";
  ASSERT_GT(run.out.size(), expectedBanner().size() + message.size());
  EXPECT_EQ(run.out.substr(run.out.size() - message.size()), message);
  const std::string progress =
      run.out.substr(expectedBanner().size(), run.out.size() - expectedBanner().size() - message.size() + 1);
  ASSERT_EQ(progress.size() % 19, 0u);
  std::string expected;
  while (expected.size() < progress.size()) expected += progressLines({"00000000"});
  EXPECT_TRUE(sameBytes(expected, progress));
}

}  // namespace
}  // namespace marvolix::testing
