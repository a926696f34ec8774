// Whole-program tests of the command line: the arguments, the files they
// name and what the tool shows and leaves for each, as one table; then the
// cases that need a set-up of their own, and conversions checked against
// files made elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/test_streams.h"
#include "tests/test_support.h"
#include "tests/tool_run.h"

namespace marvolix::testing {
namespace {

const std::string kUsage = " usage:    marvolix <s28file> <binalyfile>\n";

// The cases that share one shape, as rows: what the directory holds, the
// arguments, what is shown after the banner, the status, and what the
// directory holds afterwards. Every file set up and not named in `after`
// must still hold its bytes; every name in `absent` must not exist.
struct CliCase {
  const char* rule;
  std::map<std::string, std::string> files = {};
  std::vector<std::string> args = {};
  int status = 0;
  std::string shown = {};
  std::map<std::string, std::string> after = {};
  std::vector<std::string> absent = {};
  std::vector<std::string> directories = {};
  std::map<std::string, std::string> symlinks = {};   // name, and what it points to
  std::map<std::string, std::string> hardLinks = {};  // name, and the file it is another name of
};

const std::map<std::string, std::string> kInput = {{"in.S28", kTwoRecords}};

const CliCase kCliCases[] = {
    {.rule = "no arguments: usage, nothing opened",
     .files = kInput,
     .status = 1,
     .shown = kUsage,
     .absent = {"out.bin"}},
    {.rule = "one argument: usage",
     .files = kInput,
     .args = {"in.S28"},
     .status = 1,
     .shown = kUsage,
     .absent = {"in.bin"}},
    {.rule = "two names",
     .files = kInput,
     .args = {"in.S28", "out.bin"},
     .shown = kTwoRecordsProgress,
     .after = {{"out.bin", kTwoRecordsImage}}},
    {.rule = "empty input: empty output",
     .files = {{"empty.S28", ""}},
     .args = {"empty.S28", "out.bin"},
     .after = {{"out.bin", ""}}},
    // A count equal to the address width: data count -1, no checksum. The
    // record still fixes the base, and one at the input's very end is read
    // no further than the input goes.
    {.rule = "records of their address alone",
     .files = {{"short.S28", "S1020010\nS1050100AABB94\nS1020000"}},
     .args = {"short.S28", "out.bin"},
     .shown = progressLines({"00000000", "00000010", "00000100"}),
     .after = {{"out.bin", zeros(0xF0) + bytesFromHex("AABB")}}},
    {.rule = "missing input leaves the output alone",
     .files = {{"out.bin", "keep me"}},
     .args = {"missing.S28", "out.bin"},
     .status = 1,
     .shown = "Open Error at missing.S28\n"},
    {.rule = "a directory is no input",
     .files = {{"out.bin", "keep me"}},
     .args = {"fw.S28", "out.bin"},
     .status = 1,
     .shown = "Open Error at fw.S28\n",
     .directories = {"fw.S28"}},
    {.rule = "output in a missing directory",
     .files = kInput,
     .args = {"in.S28", "nodir/out.bin"},
     .status = 1,
     .shown = "Write File Open Error at nodir/out.bin\n",
     .absent = {"nodir"}},
    {.rule = "a directory as output",
     .files = kInput,
     .args = {"in.S28", "taken.bin"},
     .status = 1,
     .shown = "Write File Open Error at taken.bin\n",
     .directories = {"taken.bin"}},
    {.rule = "the output is the input",
     .files = kInput,
     .args = {"in.S28", "in.S28"},
     .status = 1,
     .shown = "Same File Error at in.S28\n"},
    {.rule = "the input by another spelling",
     .files = kInput,
     .args = {"in.S28", "sub/../in.S28"},
     .status = 1,
     .shown = "Same File Error at sub/../in.S28\n",
     .directories = {"sub"}},
    {.rule = "the input by a hard link",
     .files = kInput,
     .args = {"in.S28", "hard.S28"},
     .status = 1,
     .shown = "Same File Error at hard.S28\n",
     .hardLinks = {{"hard.S28", "in.S28"}}},
    {.rule = "the input by a symbolic link",
     .files = kInput,
     .args = {"in.S28", "soft.bin"},
     .status = 1,
     .shown = "Same File Error at soft.bin\n",
     .symlinks = {{"soft.bin", "in.S28"}}},
    // A message after the run starts a line of its own in a log too.
    {.rule = "a full device",
     .files = kInput,
     .args = {"in.S28", "/dev/full"},
     .status = 1,
     .shown = kTwoRecordsProgress + "\nWrite Error at /dev/full\n"},
    {.rule = "a read error at once (/proc/self/mem fails at offset 0)",
     .args = {"/proc/self/mem", "out.bin"},
     .status = 1,
     .shown = "Read Error at /proc/self/mem\n",
     .absent = {"out.bin"}},
    // Three or more arguments: the output name is derived from the input.
    {.rule = "derived name; arguments 2 and 3 untouched",
     .files = {{"PROG.S28", kTwoRecords}, {"x.bin", "argument 2"}, {"y.bin", "argument 3"}},
     .args = {"PROG.S28", "x.bin", "y.bin"},
     .shown = kTwoRecordsProgress,
     .after = {{"PROG.bin", kTwoRecordsImage}}},
    {.rule = "derived name; further arguments name nothing",
     .files = {{"fw.ABS", kTwoRecords}},
     .args = {"fw.ABS", "nodir/a", "", "-x"},
     .shown = kTwoRecordsProgress,
     .after = {{"fw.bin", kTwoRecordsImage}}},
    {.rule = "derived form refuses a lower-case extension",
     .files = {{"prog.s28", kTwoRecords}},
     .args = {"prog.s28", "a", "b"},
     .status = 1,
     .shown = "Illigal File Name !!\n",
     .absent = {"prog.bin"}},
    {.rule = "the input is opened before its name is checked",
     .args = {"missing.txt", "a", "b"},
     .status = 1,
     .shown = "Open Error at missing.txt\n",
     .absent = {"missing.bin"}},
    {.rule = "derived output that cannot be opened",
     .files = {{"PROG.S28", kTwoRecords}},
     .args = {"PROG.S28", "a", "b"},
     .status = 1,
     .shown = "Write File Open Error at PROG.bin\n",
     .directories = {"PROG.bin"}},
    {.rule = "derived output that is the input",
     .files = {{"PROG.S28", kTwoRecords}},
     .args = {"PROG.S28", "a", "b"},
     .status = 1,
     .shown = "Same File Error at PROG.bin\n",
     .symlinks = {{"PROG.bin", "PROG.S28"}}},
    {.rule = "derived name keeps directories",
     .files = {{"fw/APP.S28", kTwoRecords}},
     .args = {"fw/APP.S28", "a", "b"},
     .shown = kTwoRecordsProgress,
     .after = {{"fw/APP.bin", kTwoRecordsImage}},
     .directories = {"fw"}},
    // The cap on the stem counts UTF-8 characters (app/output_name_test.cpp
    // has the cases); here a capped multi-byte name goes through the whole
    // program to the file system.
    {.rule = "15 three-byte characters",
     .files = {{"ファームウェアのイメージファイル一式.S28", kTwoRecords}},
     .args = {"ファームウェアのイメージファイル一式.S28", "a", "b"},
     .shown = kTwoRecordsProgress,
     .after = {{"ファームウェアのイメージファイ.bin", kTwoRecordsImage}}},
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
}  // namespace marvolix::testing
