#include "convert/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/test_support.h"

namespace marvolix {
namespace {

// The lines as the C library's printf writes them: an independent reading
// of the format.
std::string printed(std::uint32_t address) {
  char line[32];
  std::snprintf(line, sizeof line, "address = %08lX\r", static_cast<unsigned long>(address));
  return line;
}

TEST(ProgressDisplay, LinesMatchPrintf) {
  std::FILE* stream = std::tmpfile();
  ProgressDisplay display;
  display.target.stream = stream;
  std::string expected;
  for (const std::uint32_t address : {0x00000000u, 0x00000001u, 0x0000000Au, 0x12345678u, 0x9ABCDEF0u, 0x80000000u,
                                      0x0F0F0F0Fu, 0xA0B0C0D0u, 0xFFFFFFFFu}) {
    showProgress(display, address);
    expected += printed(address);
  }
  flushProgress(display);
  EXPECT_TRUE(testing::sameBytes(expected, testing::contentsOf(stream)));
  std::fclose(stream);
}

TEST(ProgressDisplay, EveryLineArrivesAcrossManyBatches) {
  std::FILE* stream = std::tmpfile();
  ProgressDisplay display;
  display.target.stream = stream;
  std::string expected;
  for (std::uint32_t i = 0; i < 5000; ++i) {  // several times the buffer
    showProgress(display, i * 0x9E3779B9u);
    expected += printed(i * 0x9E3779B9u);
  }
  flushProgress(display);
  EXPECT_TRUE(testing::sameBytes(expected, testing::contentsOf(stream)));
  std::fclose(stream);
}

}  // namespace
}  // namespace marvolix
