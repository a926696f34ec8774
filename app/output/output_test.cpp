/*
 * Runs openOutput, commitOutput and discardOutput against a real temporary directory and checks
 * what is on disk afterwards. The fixture gives every test a fresh directory holding one input
 * file, opened as the stream that openOutput compares the output name with. One test checks which
 * outcome each kind of name gets, the other that a name keeps its earlier content until the
 * commit.
 */
#include "app/output/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/platform/platform.h"
#include "tests/test_streams.h"

namespace marvolix {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) { return testing::readFile(path.string()); }

class OutputFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::makeTemporaryDirectory("platform");
    ASSERT_FALSE(dir_.empty());
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // the file is opened again as input.
    std::ofstream(dir_ / "in.S28") << "S1050000AABB95\n";
    input_ = platform::openInput((dir_ / "in.S28").c_str());
    ASSERT_NE(input_, nullptr);
  }
  void TearDown() override {
    std::fclose(input_);
    fs::remove_all(dir_);
  }
  // Counts hidden names too, so a leftover temporary file shows up in the total.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
  std::FILE* input_ = nullptr;
};

TEST_F(OutputFile, OutcomesOfOpening) {
  fs::create_directory(dir_ / "taken");
  fs::create_hard_link(dir_ / "in.S28", dir_ / "hard");
  fs::create_symlink("in.S28", dir_ / "soft");
  const struct {
    const char* name;
    OutputOpened expected;
  } cases[] = {
      {"taken", OutputOpened::Failed},                                            // a directory
      {"nodir/out.bin", OutputOpened::Failed}, {"taken/", OutputOpened::Failed},  // no name in it
      {"in.S28", OutputOpened::SameFile},      {"hard", OutputOpened::SameFile},
      {"soft", OutputOpened::SameFile},        {"./taken/../in.S28", OutputOpened::SameFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output output;
    EXPECT_EQ(openOutput((dir_ / c.name).c_str(), input_, output), c.expected);
    EXPECT_EQ(output.image.stream, nullptr);
  }
  // The four are in.S28, taken, hard and soft; the seven names tried above must add none.
  EXPECT_EQ(entries(), 4u) << "nothing may be created";

  Output device;
  ASSERT_EQ(openOutput("/dev/null", input_, device), OutputOpened::Ready);
  EXPECT_FALSE(device.image.mayLeaveHoles);
  EXPECT_EQ(commitOutput(device), OutputCommitted::Done);
}

TEST_F(OutputFile, TheNameChangesOnlyWhenCommitted) {
  for (const bool earlier : {false, true}) {
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(std::string(earlier ? "earlier file" : "new name") + (commit ? ", committed" : ", discarded"));
      // The four rounds share one directory, so each starts by clearing the name; removing one
      // that is not there is no error.
      fs::remove(dir_ / "out.bin");
      if (earlier) std::ofstream(dir_ / "out.bin") << "earlier";
      Output output;
      ASSERT_EQ(openOutput((dir_ / "out.bin").c_str(), input_, output), OutputOpened::Ready);
      EXPECT_TRUE(output.image.mayLeaveHoles);
      ASSERT_EQ(std::fwrite("image", 1, 5, output.image.stream), 5u);
      // Five bytes have gone to the stream by now, yet the name must look just as it did before
      // opening.
      EXPECT_EQ(fs::exists(dir_ / "out.bin"), earlier);
      EXPECT_EQ(readFile(dir_ / "out.bin"), earlier ? "earlier" : "");
      if (commit) {
        EXPECT_EQ(commitOutput(output), OutputCommitted::Done);
      } else {
        discardOutput(output);
      }
      const std::string expected = commit ? "image" : earlier ? "earlier" : "";
      EXPECT_EQ(fs::exists(dir_ / "out.bin"), commit || earlier);
      EXPECT_EQ(readFile(dir_ / "out.bin"), expected);
      EXPECT_EQ(entries(), commit || earlier ? 2u : 1u) << "a temporary file was left";
    }
  }
}

}  // namespace
}  // namespace marvolix
