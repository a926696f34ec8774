/*
 * Helpers for GoogleTest tests: they build byte strings and expected output, move text in and out
 * of files, and supply stdio streams that fail at a chosen byte. Bad test data is recorded as a
 * non-fatal failure, so a helper still returns a value and the test runs on. The failing streams
 * are built on glibc's fopencookie: a heap-allocated cookie carries the limits and running count,
 * the callbacks consult it on each operation, and closing the stream frees it.
 */
#include "tests/test_support.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace marvolix::testing {
namespace {

// For example, 'c' gives 'c' - 'a' + 10 = 12. A bad character counts as 0 after the failure is
// recorded.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  ADD_FAILURE() << "not a hex digit in test data: " << c;
  return 0;
}

std::string hexWindow(std::string_view bytes, std::size_t from, std::size_t to) {
  std::string out;
  // Two digits, a space and the terminating null.
  char cell[4];
  for (std::size_t i = from; i < std::min(to, bytes.size()); ++i) {
    // Without the cast, a byte such as 0xFF could be sign-extended and print as FFFFFFFF, cut
    // short by the cell.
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
  // Pairs are taken high digit first: "1F" gives 1 * 16 + 15 = 31. A leftover last digit adds no
  // byte, so "ABC" yields just 0xAB plus a failure.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(digits[i]) * 16 + nibble(digits[i + 1])));
  }
  if (digits.size() % 2 != 0) ADD_FAILURE() << "odd number of hex digits in test data";
  return out;
}

std::string zeros(std::size_t count) { return std::string(count, '\0'); }

::testing::AssertionResult sameBytes(std::string_view expected, std::string_view actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  std::size_t first = 0;
  while (first < expected.size() && first < actual.size() && expected[first] == actual[first]) ++first;
  // The dump starts up to 16 bytes before the difference and stops 32 after it: first = 20 shows
  // offsets 4 to 51. The test keeps the unsigned subtraction from wrapping near the start. When
  // one string is a prefix of the other, first is the shorter length.
  const std::size_t from = first >= 16 ? first - 16 : 0;
  return ::testing::AssertionFailure() << "lengths " << expected.size() << " (expected) and " << actual.size()
                                       << " (actual), first difference at offset " << first << "\n  expected from "
                                       << from << ": " << hexWindow(expected, from, first + 32) << "\n  actual   from "
                                       << from << ": " << hexWindow(actual, from, first + 32);
}

}  // namespace marvolix::testing

#include <iconv.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace marvolix::testing {
namespace {

struct ReaderCookie {
  std::string content;
  // Must not exceed content.size(), since this alone bounds the copy in cookieRead.
  std::size_t failAfter;
  std::size_t position = 0;
};

ssize_t cookieRead(void* cookie, char* buffer, std::size_t size) {
  auto* reader = static_cast<ReaderCookie*>(cookie);
  if (reader->position >= reader->failAfter) {
    errno = EIO;
    return -1;
  }
  // Stops short at the limit: with failAfter 10 and position 8, a request for 4 bytes gets 2, and
  // the next call fails with EIO instead of reporting end of file.
  const std::size_t n = std::min(size, reader->failAfter - reader->position);
  std::memcpy(buffer, reader->content.data() + reader->position, n);
  reader->position += n;
  return static_cast<ssize_t>(n);
}

int closeReader(void* cookie) {
  delete static_cast<ReaderCookie*>(cookie);
  return 0;
}

struct WriterCookie {
  std::size_t capacity;
  bool seekable;
  // Not owned; when set, it must outlive the stream's last write.
  std::string* taken;
  bool slowSeek;
  std::size_t count = 0;
};

ssize_t cookieWrite(void* cookie, const char* bytes, std::size_t size) {
  auto* writer = static_cast<WriterCookie*>(cookie);
  // An oversized write is refused whole: with capacity 10 and count 8, 4 bytes fail and count
  // stays 8.
  if (writer->count + size > writer->capacity) {
    errno = ENOSPC;
    return -1;
  }
  writer->count += size;
  if (writer->taken != nullptr) writer->taken->append(bytes, size);
  return static_cast<ssize_t>(size);
}

// A successful seek moves nothing; count remains the total written.
int cookieSeek(void* cookie, off64_t* offset, int) {
  const auto* writer = static_cast<WriterCookie*>(cookie);
  if (!writer->seekable) {
    if (writer->slowSeek) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    errno = ESPIPE;
    return -1;
  }
  (void)offset;
  return 0;
}

int closeWriter(void* cookie) {
  delete static_cast<WriterCookie*>(cookie);
  return 0;
}

}  // namespace

std::string toShiftJis(const std::string& utf8) {
  iconv_t converter = iconv_open("SHIFT_JIS", "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "iconv has no Shift-JIS converter";
    return "";
  }
  // iconv wants a non-const input pointer and advances it, so it works on a copy.
  std::string in = utf8;
  std::vector<char> out(in.size() * 2);
  char* from = in.data();
  char* to = out.data();
  std::size_t fromLeft = in.size();
  std::size_t toLeft = out.size();
  EXPECT_NE(iconv(converter, &from, &fromLeft, &to, &toLeft), static_cast<std::size_t>(-1));
  iconv_close(converter);
  // iconv lowers toLeft as it writes, so the difference is the converted length.
  return std::string(out.data(), out.size() - toLeft);
}

std::string expectedBanner(bool shiftJis) {
  // Padding right-aligns "marvolix " (9 characters) and the version to column 45: a 5-character
  // version gets 31 spaces. Over 36 characters, the unsigned subtraction would wrap.
  const std::string version = MARVOLIX_VERSION;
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

// Leaves the stream open and positioned at its end.
std::string contentsOf(std::FILE* stream) {
  std::fflush(stream);
  std::rewind(stream);
  std::string out;
  char block[65536];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, stream)) > 0) out.append(block, got);
  return out;
}

std::string readFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  // A file that can't be opened reads the same as an empty one.
  if (file == nullptr) return "";
  std::string out = contentsOf(file);
  std::fclose(file);
  return out;
}

std::string makeTemporaryDirectory(const std::string& purpose) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("marvolix-" + purpose + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern then holds the real name. Removing the directory
  // is left to the caller.
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// The caller closes the stream, which also deletes the file.
std::FILE* fileHolding(const std::string& text) {
  std::FILE* file = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), file);
  std::rewind(file);
  return file;
}

std::string progressLines(std::initializer_list<const char*> addresses) {
  std::string out;
  for (const char* address : addresses) out += std::string("address = ") + address + "\r";
  return out;
}

std::FILE* failingReader(std::string content, std::size_t failAfter) {
  auto* cookie = new ReaderCookie{std::move(content), failAfter};
  // The stream now owns the cookie; fclose frees it through closeReader.
  return fopencookie(cookie, "rb", cookie_io_functions_t{cookieRead, nullptr, nullptr, closeReader});
}

std::FILE* failingWriter(std::size_t capacity, bool seekable, std::string* taken, bool slowSeek) {
  auto* cookie = new WriterCookie{capacity, seekable, taken, slowSeek};
  std::FILE* stream = fopencookie(cookie, "wb", cookie_io_functions_t{nullptr, cookieWrite, cookieSeek, closeWriter});
  // Unbuffered, so that a failing write shows at the call that made it.
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

}  // namespace marvolix::testing
