/*
 * Builds the whole banner as one string: a Japanese block stored once per encoding, then a blank
 * line and three lines padded on the left by a common helper. The encoding picks only the Japanese
 * block; what follows is the same for both. Padding counts bytes, so it gives the right column
 * only for text of one byte per column.
 */
#include "app/banner.h"

#include <cctype>
#include <string_view>

#ifndef MARVOLIX_VERSION
#error "MARVOLIX_VERSION must be defined by the build"
#endif

namespace marvolix {
namespace {

constexpr std::size_t kBannerWidth = 45;

// The same three lines in both encodings. The Shift-JIS bytes are spelled
// out so that the source file's own encoding cannot change them.
constexpr std::string_view kJapaneseUtf8 =
    " Ｓ２８ファイルをバイナリーファイルに        \n"
    "                           変換するプログラム\n"
    "       　（不連続データに対応しています)     \n";

constexpr std::string_view kJapaneseShiftJis =
    " \x82\x72\x82\x51\x82\x57\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x83\x6F"
    "\x83\x43\x83\x69\x83\x8A\x81\x5B\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xC9"
    "        \n"
    "                           "
    "\x95\xCF\x8A\xB7\x82\xB7\x82\xE9\x83\x76\x83\x8D\x83\x4F\x83\x89\x83\x80\n"
    "       \x81\x40\x81\x69\x95\x73\x98\x41\x91\xB1\x83\x66\x81\x5B\x83\x5E"
    "\x82\xC9\x91\xCE\x89\x9E\x82\xB5\x82\xC4\x82\xA2\x82\xDC\x82\xB7)     \n";

constexpr std::string_view kVersionLine = "marvolix " MARVOLIX_VERSION;
// The length of this line depends on the build, so the limit that the padding relies on is checked
// at compile time.
static_assert(kVersionLine.size() <= kBannerWidth, "the version line must fit the banner's width");

void appendRightAligned(std::string& out, std::string_view text) {
  out.append(kBannerWidth - text.size(), ' ');
  out.append(text);
  out.push_back('\n');
}

}  // namespace

std::string bannerText(BannerEncoding encoding) {
  std::string out(encoding == BannerEncoding::ShiftJis ? kJapaneseShiftJis : kJapaneseUtf8);
  out.append(kBannerWidth, ' ');
  out.push_back('\n');
  appendRightAligned(out, kVersionLine);
  appendRightAligned(out, "S-record to flat binary image converter");
  appendRightAligned(out, "MIT License");
  return out;
}

}  // namespace marvolix
