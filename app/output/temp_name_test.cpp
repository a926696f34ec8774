#include "app/output/temp_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace marvolix {
namespace {

TEST(TemporaryName, HiddenCutAtACharacterAndDistinct) {
  EXPECT_EQ(temporaryName<char>("fw.bin", 0), ".fw.bin.000000");
  EXPECT_EQ(temporaryName<wchar_t>(L"fw.bin", 35), L".fw.bin.z00000");
  const std::string longName(300, 'n');
  EXPECT_EQ(temporaryName<char>(longName, 1).size(), 1 + 200 + 1 + 6u);
  // Cut at a character's end: katakana take three bytes, so the cut after
  // 200 bytes would fall inside the 67th; a surrogate pair stays whole.
  std::string katakana;
  for (int i = 0; i < 120; ++i) katakana += "\xE3\x82\xA2";
  EXPECT_EQ(temporaryName<char>(katakana, 0), "." + katakana.substr(0, 198) + ".000000");
  const std::string twoBytes = std::string(199, 'n') + "\xC3\xA9";  // é across the cut
  EXPECT_EQ(temporaryName<char>(twoBytes, 0), "." + std::string(199, 'n') + ".000000");
  const std::string notUtf8(300, '\xA9');  // continuation bytes only: cut as bytes
  EXPECT_EQ(temporaryName<char>(notUtf8, 0).size(), 1 + 197 + 1 + 6u);
  const std::wstring pairs = std::wstring(199, L'n') + L"\xD83D\xDE00";  // an emoji across the cut
  EXPECT_EQ(temporaryName<wchar_t>(pairs, 0), L"." + std::wstring(199, L'n') + L".000000");
  EXPECT_EQ(temporaryName<wchar_t>(std::wstring(198, L'n') + L"\xD83D\xDE00", 0),
            L"." + std::wstring(198, L'n') + L"\xD83D\xDE00.000000");
  std::set<std::uint64_t> seeds;
  for (int i = 0; i < 1000; ++i) seeds.insert(temporarySeed(42, 7));
  EXPECT_EQ(seeds.size(), 1000u) << "one clock reading must still give a new name each call";
}

}  // namespace
}  // namespace marvolix
