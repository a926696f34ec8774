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

// The full device and the read error at once are rows of the command-line
// table; these runs need the fault library to fail the rename at the end.
TEST_F(Cli, LateMessageStartsALineWhenRedirected) {
  const std::vector<std::string> failRename = {preloadFaults(), kAnyLinkOrder, "MARVOLIX_FAIL_RENAME=1",
                                               "MARVOLIX_NO_TMPFILE=1"};
  input("in.S28", kShortRecords);
  expectRun(marvolix({"in.S28", "out.bin"}, failRename), 1, kShortRecordsProgress + "\nWrite Error at out.bin\n");
  input("in.S28", "");
  expectRun(marvolix({"in.S28", "out.bin"}, failRename), 1, "Write Error at out.bin\n");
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
