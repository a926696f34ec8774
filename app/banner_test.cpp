#include "app/banner.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/test_support.h"

namespace marvolix {
namespace {

using testing::expectedBanner;
using testing::sameBytes;

TEST(Banner, Utf8IsExact) { EXPECT_TRUE(sameBytes(expectedBanner(), bannerText(BannerEncoding::Utf8))); }

TEST(Banner, ShiftJisIsTheSameTextInShiftJis) {
  EXPECT_TRUE(sameBytes(expectedBanner(true), bannerText(BannerEncoding::ShiftJis)));
}

TEST(Banner, EveryShiftJisLineIs45Bytes) {
  const std::string banner = bannerText(BannerEncoding::ShiftJis);
  std::size_t lines = 0;
  for (std::size_t start = 0; start < banner.size(); ++lines) {
    const std::size_t end = banner.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(end - start, 45u) << "line " << lines + 1;
    start = end + 1;
  }
  EXPECT_EQ(lines, 7u);
}

}  // namespace
}  // namespace marvolix
