#include "convert/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "tests/test_streams.h"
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

// Shows each address, flushes, and gives what reached the stream.
std::string shownAndFlushed(const std::vector<std::uint32_t>& addresses) {
  std::FILE* stream = std::tmpfile();
  ProgressDisplay display;
  display.target.stream = stream;
  for (const std::uint32_t address : addresses) showProgress(display, address);
  flushProgress(display);
  std::string shown = testing::contentsOf(stream);
  std::fclose(stream);
  return shown;
}

std::vector<std::uint32_t> manyAddresses() {
  std::vector<std::uint32_t> addresses;
  for (std::uint32_t i = 0; i < 5000; ++i) addresses.push_back(i * 0x9E3779B9u);  // several times the buffer
  return addresses;
}

TEST(ProgressDisplay, LinesMatchPrintfAcrossManyBatches) {
  const std::vector<std::uint32_t> cases[] = {
      {0x00000000u, 0x00000001u, 0x0000000Au, 0x12345678u, 0x9ABCDEF0u, 0x80000000u, 0x0F0F0F0Fu, 0xA0B0C0D0u,
       0xFFFFFFFFu},
      manyAddresses(),
  };
  for (const auto& addresses : cases) {
    std::string expected;
    for (const std::uint32_t address : addresses) expected += printed(address);
    EXPECT_TRUE(testing::sameBytes(expected, shownAndFlushed(addresses))) << addresses.size() << " lines";
  }
}

// A display with bytes after it that it must never write: the text it
// formats four lines at a time needs room past its last line, which must
// lie inside its own buffer.
struct GuardedDisplay {
  ProgressDisplay display;
  unsigned char after[64];
};

// Redirected, text handed over whole (as the parallel run does) arrives as
// it is, between lines shown one by one, and the display ends on a bare
// carriage return. 856 lines of text leave the buffer too little room for
// four more lines and their slack.
TEST(ProgressDisplay, RedirectedKeepsEveryLineOfTextAndEndsOnACarriageReturn) {
  std::FILE* stream = std::tmpfile();
  GuardedDisplay guarded;
  std::fill(std::begin(guarded.after), std::end(guarded.after), 0x5A);
  ProgressDisplay& display = guarded.display;
  display.target.stream = stream;
  std::string expected;
  std::string text;
  for (std::uint32_t i = 0; i < 2000; ++i) text += printed(i);  // longer than the buffer
  showProgressText(display, text.data(), 856 * kProgressLineLength);
  expected += text.substr(0, 856 * kProgressLineLength);
  for (std::uint32_t i = 0; i < 5; ++i) {
    showProgress(display, 0x00C0FFEEu + i);
    expected += printed(0x00C0FFEEu + i);
  }
  flushProgress(display);
  for (const std::size_t lines : {1, 3, 2000, 5}) {
    showProgress(display, 0xABCD0000u + static_cast<std::uint32_t>(lines));
    expected += printed(0xABCD0000u + static_cast<std::uint32_t>(lines));
    showProgressText(display, text.data(), lines * kProgressLineLength);
    expected += text.substr(0, lines * kProgressLineLength);
  }
  endProgress(display);
  EXPECT_TRUE(testing::sameBytes(expected, testing::contentsOf(stream)));
  EXPECT_TRUE(std::all_of(std::begin(guarded.after), std::end(guarded.after), [](unsigned char b) {
    return b == 0x5A;
  })) << "the display wrote past its buffer";
  std::fclose(stream);
}

// Interactive, a line is shown when it is due and when asked, always the
// newest; the display ends with a line end after the last one.
TEST(ProgressDisplay, InteractiveShowsTheNewestLineWhenDue) {
  struct Case {
    const char* rule;
    std::chrono::steady_clock::duration interval;
    bool asText;
  };
  const Case cases[] = {
      {"never due: the first batch's last line, then the newest", std::chrono::hours(1), false},
      {"the same for text handed over whole", std::chrono::hours(1), true},
      {"always due: every batch shows its newest line", std::chrono::steady_clock::duration(0), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    std::FILE* stream = std::tmpfile();
    ProgressDisplay display;
    display.target = ProgressTarget{stream, true};
    display.interval = c.interval;
    std::string all;
    for (std::uint32_t i = 0; i < 5000; ++i) all += printed(i);
    if (c.asText) {
      for (std::size_t at = 0; at < all.size(); at += 100 * kProgressLineLength) {
        showProgressText(display, all.data() + at, 100 * kProgressLineLength);
      }
    } else {
      for (std::uint32_t i = 0; i < 5000; ++i) showProgress(display, i);
    }
    flushProgress(display);
    const std::string beforeEnd = testing::contentsOf(stream);
    endProgress(display);
    const std::string shown = testing::contentsOf(stream);
    EXPECT_EQ(shown, beforeEnd + "\n") << "one line end, after the newest line";
    EXPECT_TRUE(shown.size() >= kProgressLineLength + 1 &&
                shown.compare(shown.size() - 20, 20, printed(4999) + "\n") == 0)
        << "the newest line ends the display";
    // Every line shown is one of the run's, in order.
    std::size_t from = 0;
    std::size_t count = 0;
    for (std::size_t at = 0; at + kProgressLineLength <= shown.size(); at += kProgressLineLength, ++count) {
      const std::size_t found = all.find(shown.substr(at, kProgressLineLength), from);
      ASSERT_NE(found, std::string::npos) << "line " << count << " is not a later line of the run";
      from = found + kProgressLineLength;
    }
    if (c.interval > std::chrono::minutes(1)) {
      EXPECT_EQ(count, 2U) << "the first line due, and the newest at the end";
    } else if (!c.asText) {
      EXPECT_GE(count, 5000 * kProgressLineLength / sizeof display.buffer) << "one line for each batch";
    }
    std::fclose(stream);
  }
}

}  // namespace
}  // namespace marvolix
