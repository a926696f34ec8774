/*
 * Checks deriveOutputName against a table of input names and expected results, with one test
 * walking the rows. Each row carries the rule it stands for, and that text becomes part of a
 * failure's trace. Refused and accepted names share the table: a null expectation asks for no
 * result, a string for exactly that name.
 */
#include "app/derived_name.h"

#include <gtest/gtest.h>

namespace marvolix {
namespace {

struct NameCase {
  const char* input;
  const char* output;  // nullptr: the name is refused
  const char* rule;
};

// Where letters follow an escape such as \x80 the literal is split, since a hex escape would take
// a following 'a' to 'f' as further digits. To work out a capped row, count to 15: in the PROJECTS
// row "C:\WORK\" is 8 characters and "PROJECT" the next 7, so the final "S" is dropped.
const NameCase kNameCases[] = {
    {"PROG.S28", "PROG.bin", "S28 extension"},
    {"PROG.ABS", "PROG.bin", "ABS extension"},
    {"prog.s28", nullptr, "the extension is case-sensitive"},
    {"PROG.abs", nullptr, "the extension is case-sensitive"},
    {"PROG.BIN", nullptr, "other extensions are refused"},
    {"PROGS28", nullptr, "the dot belongs to the extension"},
    {"", nullptr, "empty name"},
    {"A.B.S28", "A.bin", "the first '.' ends the stem"},
    {"PROG.S28.TXT", "PROG.bin", "the extension may occur anywhere"},
    {"X.S28\\PROG", "X.bin", "even in a directory part"},
    {"ABCDEFGHIJKLMNOPQRS.S28", "ABCDEFGHIJKLMNO.bin", "stem capped at 15 characters"},
    {"ABCDEFGHIJKLMNO.S28", "ABCDEFGHIJKLMNO.bin", "a '.' just past the cap"},
    {"ABCDEFGHIJKLMN.S28", "ABCDEFGHIJKLMN.bin", "a '.' at the 15th character"},
    {"X\\Y.Z\\PROG.S28", "X\\Y.bin", "the first '.' may lie in a directory"},
    {"..\\PROG.S28", ".bin", "empty stem: the name begins with '.'"},
    {"./fw/PROG.S28", ".bin", "empty stem on POSIX too"},
    {".S28", ".bin", "the extension alone"},
    {"C:\\WORK\\PROJECTS\\PROG.S28", "C:\\WORK\\PROJECT.bin", "the cap cuts inside a directory name"},
    {"build/fw/app.S28", "build/fw/app.bin", "slashes pass through"},
    {"firmware/releases/v2/app.S28", "firmware/releas.bin", "the cap cuts a POSIX path too"},
    // Characters, not bytes: the cap never splits a UTF-8 character.
    {"aファームウェア.S28", "aファームウェア.bin", "multi-byte stem under the cap"},
    {"ファームウェアのイメージファイル一式.S28", "ファームウェアのイメージファイ.bin", "15 three-byte characters"},
    {"abcdefghijklmnＡＢ.S28", "abcdefghijklmnＡ.bin", "the 15th character is multi-byte"},
    {"abcdefghijklmnoＡ.S28", "abcdefghijklmno.bin", "a multi-byte 16th character is left out"},
    {"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀.S28", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀.bin", "four-byte characters"},
    {"café.S28", "café.bin", "two-byte character"},
    {"\xff\xfe\x80"
     "abcdefghijklmn.S28",
     "\xff\xfe\x80"
     "abcdefghijkl.bin",
     "invalid bytes count one each"},
    {"abcdefghijklmn\xe3\x83.S28", "abcdefghijklmn\xe3.bin", "a cut sequence: its bytes count one each"},
    {"\xed\xa0\x80"
     "abcdefghijklmn.S28",
     "\xed\xa0\x80"
     "abcdefghijkl.bin",
     "a surrogate is no character"},
    {"\xe0\x80\x80"
     "abcdefghijklmn.S28",
     "\xe0\x80\x80"
     "abcdefghijkl.bin",
     "an overlong form is no character"},
    {"\xc0\x80"
     "abcdefghijklmn.S28",
     "\xc0\x80"
     "abcdefghijklm.bin",
     "C0 starts no character: an overlong two-byte form counts two"},
};

TEST(DeriveOutputName, Table) {
  for (const NameCase& c : kNameCases) {
    // The trace lasts for one pass of the loop, so a failure names its own row.
    SCOPED_TRACE(std::string(c.input) + ": " + c.rule);
    const std::optional<std::string> derived = deriveOutputName(c.input);
    if (c.output == nullptr) {
      EXPECT_FALSE(derived) << "gave " << derived.value_or("");
    } else {
      // Must stand before the dereference, which needs a value. A failure here leaves the whole
      // test, so later rows go unchecked.
      ASSERT_TRUE(derived);
      EXPECT_EQ(*derived, c.output);
    }
  }
}

}  // namespace
}  // namespace marvolix
