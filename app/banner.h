#pragma once

#include <string>
#include <string_view>

namespace marvolix {

enum class BannerEncoding { Utf8, ShiftJis };

// The seven banner lines, each 45 columns wide and ending in a line feed:
// three Japanese lines, a blank one, then name and version, purpose and
// licence, right-aligned. Shift-JIS counts a full-width character as two
// bytes, so there every line is exactly 45 bytes before its line feed.
std::string bannerText(BannerEncoding encoding);

// True for a locale name such as "ja_JP.SJIS" whose character set is
// Shift-JIS or its superset CP932, in any spelling and case.
bool localeNameIsShiftJis(std::string_view localeName);

}  // namespace marvolix
