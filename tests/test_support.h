// The bytes a test expects: written out as hexadecimal digits or as the
// tool's own texts, and compared with a hex dump where they differ.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace marvolix::testing {

// Bytes from a string of hexadecimal digit pairs; spaces are ignored.
std::string bytesFromHex(std::string_view hex);

// `count` zero bytes, as a gap in an image holds them.
std::string zeros(std::size_t count);

// `text` written `times` times over, as the digits of a long record.
std::string repeated(std::string_view text, int times);

// Passes when the two byte strings are equal; otherwise shows the first
// differing offset and a hex dump of both around it.
::testing::AssertionResult sameBytes(std::string_view expected, std::string_view actual);

// The progress lines "address = XXXXXXXX\r" for these addresses, in order.
std::string progressLines(std::initializer_list<const char*> addresses);

// The banner as the tool must print it, written out independently of the
// tool's own copy; the Shift-JIS form comes from the C library's iconv.
std::string expectedBanner(bool shiftJis = false);

// `utf8` converted by the C library's iconv.
std::string toShiftJis(const std::string& utf8);

}  // namespace marvolix::testing
