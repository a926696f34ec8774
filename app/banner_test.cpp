/*
 * Checks that both encodings of the banner carry the same text, that the Shift-JIS lines keep
 * their fixed width, and which locale names count as Shift-JIS. The banner is compared as whole
 * strings of bytes, so a changed space in one encoding alone fails too.
 */
#include "app/banner.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/test_support.h"

namespace marvolix {
namespace {

using testing::sameBytes;

// The two encodings are spelled out apart in the tool; the C library's
// iconv relates them independently.
TEST(Banner, Utf8AndShiftJisAreTheSameText) {
  EXPECT_TRUE(sameBytes(testing::toShiftJis(bannerText(BannerEncoding::Utf8)), bannerText(BannerEncoding::ShiftJis)));
}

TEST(Banner, NamesTheVersion) {
  const std::string banner = bannerText(BannerEncoding::Utf8);
  // The line feed in the pattern makes the version end its line, so a longer version that merely
  // begins the same does not match.
  EXPECT_NE(banner.find("marvolix " MARVOLIX_VERSION "\n"), std::string::npos);
}

TEST(Banner, EveryShiftJisLineIs45Bytes) {
  const std::string banner = bannerText(BannerEncoding::ShiftJis);
  std::size_t lines = 0;
  for (std::size_t start = 0; start < banner.size(); ++lines) {
    const std::size_t end = banner.find('\n', start);
    // Has to stop the test: npos + 1 wraps to 0, and the loop would start over from the first
    // line.
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(end - start, 45u) << "line " << lines + 1;
    start = end + 1;
  }
  EXPECT_EQ(lines, 7u);
}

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
    // "SJIS" is refused because only what follows a dot is taken as the character set.
    EXPECT_FALSE(localeNameIsShiftJis(name)) << name;
  }
}

}  // namespace
}  // namespace marvolix
