/*
 * Runs accepted and rejected locale names through localeNameIsShiftJis, naming the one that fails.
 */
#include "app/platform/locale.h"

#include <gtest/gtest.h>

namespace marvolix::platform {
namespace {

TEST(LocaleNameIsShiftJis, Spellings) {
  for (const char* name :
       {"ja_JP.SJIS", "ja_JP.sjis", "ja_JP.Shift_JIS", "ja_JP.SHIFT-JIS", "ja_JP.CP932", "ja_JP.cp932@euro",
        "ja_JP.Windows-31J", "ja_JP.PCK", "Ja_JP.IBM-943", "ja_JP.ibm943", "ja_JP.csShiftJIS", "ja_JP.CSSHIFTJIS",
        "ja_JP.MS932", "ja_JP.csWindows31J", "ja_JP.SJIS-WIN", "ja_JP.SJIS-OPEN", "ja_JP.csIBM943", "ja_JP.MS_KANJI"}) {
    EXPECT_TRUE(localeNameIsShiftJis(name)) << name;
  }
  // Shift_JISX0213 has characters of its own: not the same character set.
  for (const char* name :
       {"", "C", "POSIX", "ja_JP", "ja_JP.UTF-8", "ja_JP.eucJP", "en_US.ISO-8859-1", "SJIS", "ja_JP.Shift_JISX0213"}) {
    // "SJIS" alone is rejected because no '.' introduces a character set, and "Shift_JISX0213"
    // because a matching beginning is not enough.
    EXPECT_FALSE(localeNameIsShiftJis(name)) << name;
  }
}

}  // namespace
}  // namespace marvolix::platform
