/*
 * Builds the byte strings that tests expect and explains where actual bytes depart from them. Bad
 * test data is reported as a test failure on the spot, while the helper still returns a value so
 * that the test goes on. The banner is assembled in UTF-8 and converted on request, so both
 * encodings come from one text.
 */
#include "tests/test_support.h"

#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace marvolix::testing {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  ADD_FAILURE() << "not a hex digit in test data: " << c;
  return 0;
}

std::string hexWindow(std::string_view bytes, std::size_t from, std::size_t to) {
  std::string out;
  char cell[4];
  for (std::size_t i = from; i < std::min(to, bytes.size()); ++i) {
    std::snprintf(cell, sizeof cell, "%02X ", static_cast<unsigned char>(bytes[i]));
    out += cell;
  }
  return out;
}

}  // namespace

std::string bytesFromHex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  std::string out;
  // Pairs are taken after the spaces are gone, so "1 A2b" gives the bytes 1A 2B. A digit left over
  // at the end is dropped and reported below.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(digits[i]) * 16 + nibble(digits[i + 1])));
  }
  if (digits.size() % 2 != 0) ADD_FAILURE() << "odd number of hex digits in test data";
  return out;
}

std::string zeros(std::size_t count) { return std::string(count, '\0'); }

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

::testing::AssertionResult sameBytes(std::string_view expected, std::string_view actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  std::size_t first = 0;
  while (first < expected.size() && first < actual.size() && expected[first] == actual[first]) ++first;
  // The dump starts up to 16 bytes before the difference and ends 32 after it: offset 20 shows 4
  // to 51, offset 5 shows 0 to 36. Where one string is a prefix of the other, the offset is the
  // shorter length.
  const std::size_t from = first >= 16 ? first - 16 : 0;
  return ::testing::AssertionFailure() << "lengths " << expected.size() << " (expected) and " << actual.size()
                                       << " (actual), first difference at offset " << first << "\n  expected from "
                                       << from << ": " << hexWindow(expected, from, first + 32) << "\n  actual   from "
                                       << from << ": " << hexWindow(actual, from, first + 32);
}

std::string progressLines(std::initializer_list<const char*> addresses) {
  std::string out;
  for (const char* address : addresses) out += std::string("address = ") + address + "\r";
  return out;
}

std::string toShiftJis(const std::string& utf8) {
  iconv_t converter = iconv_open("SHIFT_JIS", "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "iconv has no Shift-JIS converter";
    return "";
  }
  std::string in = utf8;
  // Twice the input is ample, as a Shift-JIS character takes at most two bytes and a UTF-8 one at
  // least one.
  std::vector<char> out(in.size() * 2);
  char* from = in.data();
  char* to = out.data();
  std::size_t fromLeft = in.size();
  std::size_t toLeft = out.size();
  EXPECT_NE(iconv(converter, &from, &fromLeft, &to, &toLeft), static_cast<std::size_t>(-1));
  iconv_close(converter);
  return std::string(out.data(), out.size() - toLeft);
}

std::string expectedBanner(bool shiftJis) {
  const std::string version = MARVOLIX_VERSION;
  // The version line is padded to 45 columns, 9 of them for "marvolix " with its space: version
  // "1.2.3" gets 31 spaces. The version may have at most 36 characters, since the subtraction is
  // unsigned.
  const std::string utf8 =
      " Ｓ２８ファイルをバイナリーファイルに        \n"
      "                           変換するプログラム\n"
      "       　（不連続データに対応しています)     \n"
      "                                             \n" +
      std::string(45 - 9 - version.size(), ' ') + "marvolix " + version + "\n" +
      "      S-record to flat binary image converter\n"
      "                                  MIT License\n";
  return shiftJis ? toShiftJis(utf8) : utf8;
}

}  // namespace marvolix::testing
