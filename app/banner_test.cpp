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

}  // namespace
}  // namespace marvolix
