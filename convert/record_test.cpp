// The general decoder of one record line, rule by rule.
#include "convert/record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tests/test_support.h"

namespace marvolix {
namespace {

using testing::bytesFromHex;
using testing::repeated;
using testing::sameBytes;
using testing::zeros;

// Every byte value goes through, so a lookup that mishandled characters from 128 to 255, which are
// negative where char is signed, would show here.
TEST(HexDigitValue, MatchesStrtolForEveryByte) {
  // strtol in the C locale is an independent reading of a single hex digit;
  // it gives 0 for everything that is not one, as the decoder must.
  for (int c = 0; c < 256; ++c) {
    // The second element ends the string, so strtol can see one character at most. For c = 0 the
    // string is empty and strtol returns 0.
    const char text[2] = {static_cast<char>(c), '\0'};
    const long expected = (c == '+' || c == '-') ? 0 : std::strtol(text, nullptr, 16);
    EXPECT_EQ(hexDigitValue(static_cast<char>(c)), expected) << "byte " << c;
  }
}

// One row of the table below. Where isRecord is false, the fields after it are never compared.
struct DecodeCase {
  const char* rule;
  std::string line;
  bool isRecord;
  RecordKind kind;
  std::uint32_t address;
  // The line's count less the address bytes and one for the checksum, so it can be negative: count
  // 00 gives -3 on S1 and -5 on S3.
  int dataCount;
  std::string data;  // the bytes expected for a positive count
};

// The kind, address and count given here only fill the row, since the table test moves on once it
// has seen that nothing was decoded.
DecodeCase none(const char* rule, std::string line) { return {rule, std::move(line), false, RecordKind::S1, 0, 0, ""}; }

// For a positive count, `data` must hold exactly that many bytes, with zeros for digits the line
// lacks, because the whole strings are compared.
DecodeCase record(const char* rule, std::string line, RecordKind kind, std::uint32_t address, int count,
                  std::string data) {
  return {rule, std::move(line), true, kind, address, count, std::move(data)};
}

// A string from a literal that holds NUL bytes.
template <std::size_t N>
std::string raw(const char (&text)[N]) {
  // The explicit length keeps embedded NULs, where construction from a pointer alone would stop at
  // the first one. N counts the literal's own terminator, hence N - 1.
  return std::string(text, N - 1);
}

// Count 07 on S1 means 7 - 2 - 1 = 4 data bytes. In "S2051234" the third address byte is missing
// and reads as 00, giving 0x123400, and the one data byte is zero too. Literals with \0 or \x1A
// are split after the escape, since a digit following directly would be read as part of it.
const DecodeCase kDecodeCases[] = {
    none("S0 header", "S00F000068656C6C6F202020202000003C\r\n"),
    none("S5 count", "S5030004F8\n"),
    none("S7 termination", "S70500000000FA\n"),
    none("S8 termination", "S804000000FB\n"),
    none("S9 termination", "S9030000FC\n"),
    none("S4 is no data kind", "S4030000FC\n"),
    none("S6 is no data kind", "S6040000000FB\n"),
    none("blank line", "\n"),
    none("empty line", ""),
    none("a lone S", "S"),
    none("lower-case s", "s1050000AABB95\n"),
    none("other first character", " S1050000AABB95\n"),
    none("NUL in the kind position", raw("S\0"
                                         "1050000AABB95\n")),

    record("S1: 16-bit address, adjustment 3", "S1070010AABBCCDDD8\r\n", RecordKind::S1, 0x0010, 4,
           bytesFromHex("AABBCCDD")),
    record("S2: 24-bit address, adjustment 4", "S2081234560102030451\n", RecordKind::S2, 0x123456, 4,
           bytesFromHex("01020304")),
    record("S3: 32-bit address, adjustment 5", "S30980001234DEADBEEF4F\n", RecordKind::S3, 0x80001234, 4,
           bytesFromHex("DEADBEEF")),
    record("largest address is unsigned", "S305FFFFFFFFFC\n", RecordKind::S3, 0xFFFFFFFF, 0, ""),
    record("lower-case digits", "S3090a0b0c0dfeedface5e\n", RecordKind::S3, 0x0A0B0C0D, 4, bytesFromHex("FEEDFACE")),
    record("checksum is never compared", "S1070010AABBCCDD00\n", RecordKind::S1, 0x0010, 4, bytesFromHex("AABBCCDD")),
    record("G and space count as 0", "S1060000G1 2FF\n", RecordKind::S1, 0, 3, bytesFromHex("01 02 FF")),
    record("NUL and Control-Z count as 0",
           raw("S1050000\x1A"
               "3\0"
               "4FF\n"),
           RecordKind::S1, 0, 2, bytesFromHex("0304")),
    record("count 03: no data, address kept", "S1031234B6\n", RecordKind::S1, 0x1234, 0, ""),
    record("count 02: data count -1", "S1021234B7\n", RecordKind::S1, 0x1234, -1, ""),
    record("count 02 and no checksum: the address ends the line", "S1020000\n", RecordKind::S1, 0, -1, ""),
    record("count 00 on S3: data count -5", "S30012345678\n", RecordKind::S3, 0x12345678, -5, ""),
    record("only the count governs: extra digits ignored", "S1040000AABBCC\n", RecordKind::S1, 0, 1,
           bytesFromHex("AA")),

    record("nothing after the kind: digits read as 0", "S1", RecordKind::S1, 0, -3, ""),
    record("address cut short", "S2051234", RecordKind::S2, 0x123400, 1, zeros(1)),
    record("data cut inside a pair", "S1070100ABC", RecordKind::S1, 0x0100, 4, bytesFromHex("ABC0 0000")),
    record("count asks for more than the line holds", "S113AAAA0102\r\n", RecordKind::S1, 0xAAAA, 16,
           bytesFromHex("0102") + zeros(14)),
    record("35 data bytes of S1 end within 79 characters", "S126ABCD" + repeated("5A", 35) + "00\r\n", RecordKind::S1,
           0xABCD, 35, std::string(35, '\x5A')),
    record("64-byte S3 record of 142 characters", "S34508000000" + repeated("C3", 64) + "00\n", RecordKind::S3,
           0x08000000, 64, std::string(64, '\xC3')),
    record("largest S1 count reads up to position 511", "S1FF0000" + repeated("A5", 252) + "00\n", RecordKind::S1, 0,
           252, std::string(252, '\xA5')),
    record("largest S3 count", "S3FF00000000" + repeated("E7", 250) + "00\n", RecordKind::S3, 0, 250,
           std::string(250, '\xE7')),
};

TEST(DecodeRecordLine, Table) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.rule);
    const std::optional<DataRecord> decoded = decodeRecordLine(c.line);
    // An ASSERT, because the checks below dereference the result; a mismatch ends the whole test
    // and later rows do not run.
    ASSERT_EQ(decoded.has_value(), c.isRecord);
    if (!decoded) continue;
    EXPECT_EQ(decoded->kind, c.kind);
    EXPECT_EQ(decoded->address, c.address);
    EXPECT_EQ(decoded->dataCount, c.dataCount);
    // The length comes from dataLength() because a dataCount of -1 cast to size_t would be
    // enormous. Rows with a count of zero or less expect an empty string here.
    const std::string data(reinterpret_cast<const char*>(decoded->data.data()),
                           static_cast<std::size_t>(decoded->dataLength()));
    EXPECT_TRUE(sameBytes(c.data, data));
  }
}

TEST(DecodeRecordLine, ReadsOnlyTheLineItIsGiven) {
  // The bytes after the view are valid digits; a decoder that read past the
  // end of its line would take them instead of zeros.
  const std::string buffer =
      "S1070010AB"
      "CDEF0123";
  // The view is taken on `buffer` itself, so the extra digits stay directly behind it in memory;
  // std::string's own substr would copy them away. Count 07 asks for four data bytes, but the ten
  // visible characters hold only the pair AB.
  const std::optional<DataRecord> decoded = decodeRecordLine(std::string_view(buffer).substr(0, 10));
  ASSERT_TRUE(decoded);
  // Reading on would give AB CD EF 01 instead.
  EXPECT_TRUE(sameBytes(bytesFromHex("AB000000"), std::string(reinterpret_cast<const char*>(decoded->data.data()), 4)));
}

}  // namespace
}  // namespace marvolix
