/*
 * Checks how an output is written and how its temporary file is named, with no file system
 * involved. Facts about the output's name are filled in by hand and run through a table of
 * expected methods. Temporary names get fixed seeds, so whole names can be compared; the seed
 * source is tested apart, for distinctness only.
 */
#include "app/output_method.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace marvolix {
namespace {

// The baseline for the table: a plain existing file, to which a case adds the one fact it is
// about.
OutputFacts earlierFile() {
  OutputFacts facts;
  facts.exists = true;
  facts.regular = true;
  return facts;
}

TEST(OutputMethodPolicy, ChoosesFromWhatTheNameLeadsTo) {
  struct Case {
    const char* rule;
    OutputFacts facts;
    OutputMethod expected;
  };
  OutputFacts appendOnlyNew;
  appendOnlyNew.directoryAppendOnly = true;
  // Existing but not regular is what marks a pipe or a device here.
  OutputFacts device;
  device.exists = true;
  const auto with = [](bool OutputFacts::*field) {
    OutputFacts facts = earlierFile();
    facts.*field = true;
    return facts;
  };
  const Case cases[] = {
      {"no earlier file", OutputFacts{}, OutputMethod::Replace},
      {"a new name in an append-only directory", appendOnlyNew, OutputMethod::LinkAtName},
      {"a pipe or a device", device, OutputMethod::Direct},
      {"a plain earlier file", earlierFile(), OutputMethod::Replace},
      {"hard-linked", with(&OutputFacts::hardLinked), OutputMethod::InPlace},
      {"a mount point", with(&OutputFacts::mountPoint), OutputMethod::InPlace},
      {"in an append-only directory", with(&OutputFacts::directoryAppendOnly), OutputMethod::InPlace},
      {"held open, writes shared", with(&OutputFacts::heldOpenSharingWrites), OutputMethod::InPlace},
      {"held open, writes not shared", with(&OutputFacts::heldOpenExclusively), OutputMethod::Refuse},
      {"append-only or immutable", with(&OutputFacts::cannotBeEmptied), OutputMethod::Refuse},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseOutputMethod(c.facts), c.expected) << c.rule;

  // Tests precedence: a mount point alone gives InPlace, but cannotBeEmptied must win over it.
  OutputFacts both = with(&OutputFacts::mountPoint);
  both.cannotBeEmptied = true;
  EXPECT_EQ(chooseOutputMethod(both), OutputMethod::Refuse) << "a file that cannot be emptied is never written";
  // The fallback needs an earlier file to write into; without one, only Refuse is left.
  EXPECT_EQ(methodAfterRefusal(earlierFile()), OutputMethod::InPlace);
  EXPECT_EQ(methodAfterRefusal(OutputFacts{}), OutputMethod::Refuse);
}

TEST(OutputMethodPolicy, TemporaryNamesAreHiddenCutAndDistinct) {
  EXPECT_EQ(temporaryName<char>("fw.bin", 0), ".fw.bin.000000");
  // The suffix is the seed in base 36, lowest digit first: 35 gives 'z', then five zeros.
  EXPECT_EQ(temporaryName<wchar_t>(L"fw.bin", 35), L".fw.bin.z00000");
  const std::string longName(300, 'n');
  EXPECT_EQ(temporaryName<char>(longName, 1).size(), 1 + 200 + 1 + 6u);
  // Cut at a character's end: katakana take three bytes, so the cut after
  // 200 bytes would fall inside the 67th; a surrogate pair stays whole.
  std::string katakana;
  for (int i = 0; i < 120; ++i) katakana += "\xE3\x82\xA2";
  EXPECT_EQ(temporaryName<char>(katakana, 0), "." + katakana.substr(0, 198) + ".000000");
  // 201 bytes in all: a cut at 200 would keep half of the last character, so 199 remain.
  const std::string twoBytes = std::string(199, 'n') + "\xC3\xA9";  // é across the cut
  EXPECT_EQ(temporaryName<char>(twoBytes, 0), "." + std::string(199, 'n') + ".000000");
  // The expected 197 is 200 less three: the search for a character's start gives up after three
  // bytes.
  const std::string notUtf8(300, '\xA9');  // continuation bytes only: cut as bytes
  EXPECT_EQ(temporaryName<char>(notUtf8, 0).size(), 1 + 197 + 1 + 6u);
  const std::wstring pairs = std::wstring(199, L'n') + L"\xD83D\xDE00";  // an emoji across the cut
  EXPECT_EQ(temporaryName<wchar_t>(pairs, 0), L"." + std::wstring(199, L'n') + L".000000");
  // Here the pair ends exactly at unit 200, so it is kept.
  EXPECT_EQ(temporaryName<wchar_t>(std::wstring(198, L'n') + L"\xD83D\xDE00", 0),
            L"." + std::wstring(198, L'n') + L"\xD83D\xDE00.000000");
  std::set<std::uint64_t> seeds;
  // The arguments never change and the set drops duplicates, so 1000 entries mean 1000 different
  // seeds.
  for (int i = 0; i < 1000; ++i) seeds.insert(temporarySeed(42, 7));
  EXPECT_EQ(seeds.size(), 1000u) << "one clock reading must still give a new name each call";
}

}  // namespace
}  // namespace marvolix
