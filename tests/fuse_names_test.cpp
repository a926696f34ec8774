// Whole-program tests on the FUSE drivers that many systems mount SD cards
// and USB sticks with: exFAT (exfat-fuse, on a loop device) and FAT
// (fusefat). Both give each spelling of one name its own inode number, and
// fusefat holds no modes or owners. Each test needs root, /dev/fuse and the
// drivers, and says loudly what it did not check without them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/test_support.h"
#include "tests/tool_run.h"

namespace marvolix::testing {
namespace {

class FuseNames : public Cli {
 protected:
  // A fresh file system at dir_/m; what is missing when there is none.
  std::string mountExfat() {
    if (const std::string missing = missingOf({"mkfs.exfat", "mount.exfat-fuse", "losetup"}); !missing.empty()) {
      return missing;
    }
    if (!makeImage("mkfs.exfat")) return "mkfs.exfat failed";
    const ToolRun attached = runProgram(dir_, "losetup", {"-f", "--show", (dir_ / "disk.img").string()});
    if (attached.status != 0) return "no loop device";
    loopDevice_ = attached.out.substr(0, attached.out.find('\n'));
    return mountWith("mount.exfat-fuse", {loopDevice_, (dir_ / "m").string()});
  }

  std::string mountFat() {
    if (const std::string missing = missingOf({"mkfs.vfat", "fusefat"}); !missing.empty()) return missing;
    if (!makeImage("mkfs.vfat")) return "mkfs.vfat failed";
    return mountWith("fusefat", {"-o", "rw+", (dir_ / "disk.img").string(), (dir_ / "m").string()});
  }

  void TearDown() override {
    if (mounted_) runProgram(dir_, "umount", {(dir_ / "m").string()});
    if (!loopDevice_.empty()) runProgram(dir_, "losetup", {"-d", loopDevice_});
    Cli::TearDown();
  }

 private:
  static std::string missingOf(const std::vector<std::string>& programs) {
    if (geteuid() != 0) return "root";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse";
    for (const std::string& program : programs) {
      if (!findProgram(program)) return program;
    }
    return "";
  }

  bool makeImage(const std::string& mkfs) {
    const ToolRun sized = runProgram(dir_, "truncate", {"-s", "32M", "disk.img"});
    return sized.status == 0 && runProgram(dir_, mkfs, {"disk.img"}).status == 0;
  }

  std::string mountWith(const std::string& driver, const std::vector<std::string>& args) {
    fs::create_directory(dir_ / "m");
    if (runProgram(dir_, driver, args).status != 0) return driver + " could not mount";
    mounted_ = true;
    return "";
  }

  std::string loopDevice_;
  bool mounted_ = false;
};

TEST_F(FuseNames, ExfatSpellingsOfTheInputAreTheInputAndLongNamesWork) {
  if (const std::string missing = mountExfat(); !missing.empty()) {
    GTEST_SKIP() << "no exFAT by FUSE (" << missing << "): spellings and long names on exFAT NOT checked";
  }
  // Another spelling of the input is the input: refused before anything is
  // written, the input untouched (the fixture checks it).
  input("m/IN.S28", kTwoRecords);
  for (const std::string spelling : {"m/in.s28", "m/In.S28", "m/IN.s28"}) {
    SCOPED_TRACE(spelling);
    expectRun(marvolix({"m/IN.S28", spelling}), 1, "Same File Error at " + spelling + "\n");
  }
  // exFAT takes 255 characters of UTF-16; the hidden name keeps whole ones.
  for (const int characters : {67, 120}) {
    SCOPED_TRACE(std::to_string(characters) + " katakana");
    std::string name = "m/";
    for (int i = 0; i < characters; ++i) name += "\xE3\x82\xA2";
    expectRun(marvolix({"m/IN.S28", name}), 0, kTwoRecordsProgress);
    expectFile(name, kTwoRecordsImage);
    writeFile(dir_ / name, "the earlier image");
    expectRun(marvolix({"m/IN.S28", name}), 0, kTwoRecordsProgress);
    expectFile(name, kTwoRecordsImage);
  }
}

TEST_F(FuseNames, FatWithoutModesReplacesAnEarlierFile) {
  if (const std::string missing = mountFat(); !missing.empty()) {
    GTEST_SKIP() << "no FAT by FUSE (" << missing << "): spellings and replacing on FAT NOT checked";
  }
  input("m/IN.S28", kTwoRecords);
  expectRun(marvolix({"m/IN.S28", "m/in.s28"}), 1, "Same File Error at m/in.s28\n");
  writeFile(dir_ / "m/OUT.BIN", "the earlier image, longer than the new one");
  expectRun(marvolix({"m/IN.S28", "m/OUT.BIN"}), 0, kTwoRecordsProgress);
  expectFile("m/OUT.BIN", kTwoRecordsImage);
}

}  // namespace
}  // namespace marvolix::testing
