#include "app/output/method.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace marvolix {
namespace {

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

  OutputFacts both = with(&OutputFacts::mountPoint);
  both.cannotBeEmptied = true;
  EXPECT_EQ(chooseOutputMethod(both), OutputMethod::Refuse) << "a file that cannot be emptied is never written";
  EXPECT_EQ(methodAfterRefusal(earlierFile()), OutputMethod::InPlace);
  EXPECT_EQ(methodAfterRefusal(OutputFacts{}), OutputMethod::Refuse);
}

}  // namespace
}  // namespace marvolix
