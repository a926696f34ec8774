/*
 * Tests the parsing of locale names on plain strings, and the same-file check on real files and
 * links in a temporary directory.
 */
#include "app/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace marvolix::platform {
namespace {

TEST(LocaleNameIsShiftJis, Spellings) {
  for (const char* name : {"ja_JP.SJIS", "ja_JP.sjis", "ja_JP.Shift_JIS", "ja_JP.SHIFT-JIS", "ja_JP.CP932",
                           "ja_JP.cp932@euro", "ja_JP.Windows-31J"}) {
    EXPECT_TRUE(localeNameIsShiftJis(name)) << name;
  }
  // "SJIS" is refused although it names the character set, because nothing counts as one without a
  // dot before it.
  for (const char* name : {"", "C", "POSIX", "ja_JP", "ja_JP.UTF-8", "ja_JP.eucJP", "en_US.ISO-8859-1", "SJIS"}) {
    EXPECT_FALSE(localeNameIsShiftJis(name)) << name;
  }
}

TEST(DesignatesSameFile, SpellingsAndLinks) {
  char directory[] = "/tmp/marvolix-platform-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string dir = directory;
  const std::string file = dir + "/in.S28";
  std::FILE* created = std::fopen(file.c_str(), "wb");
  ASSERT_NE(created, nullptr);
  std::fclose(created);
  // The hard link shares the input's inode, while the symbolic link has its own and matches
  // because it is followed.
  ASSERT_EQ(link(file.c_str(), (dir + "/hard").c_str()), 0);
  ASSERT_EQ(symlink("in.S28", (dir + "/soft").c_str()), 0);
  std::FILE* other = std::fopen((dir + "/other").c_str(), "wb");
  ASSERT_NE(other, nullptr);
  std::fclose(other);

  std::FILE* opened = std::fopen(file.c_str(), "rb");
  EXPECT_TRUE(designatesSameFile(opened, file.c_str()));
  EXPECT_TRUE(designatesSameFile(opened, (dir + "/./in.S28").c_str()));
  EXPECT_TRUE(designatesSameFile(opened, (dir + "/hard").c_str()));
  EXPECT_TRUE(designatesSameFile(opened, (dir + "/soft").c_str()));
  // Both files are empty, so equal contents do not make them the same file.
  EXPECT_FALSE(designatesSameFile(opened, (dir + "/other").c_str()));
  EXPECT_FALSE(designatesSameFile(opened, (dir + "/missing").c_str()));
  std::fclose(opened);

  for (const char* name : {"/in.S28", "/hard", "/soft", "/other"}) std::remove((dir + name).c_str());
  // Removing a directory works once it is empty, so the four names go first.
  std::remove(dir.c_str());
}

}  // namespace
}  // namespace marvolix::platform
