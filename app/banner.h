#pragma once

#include <string>
#include <string_view>

namespace marvolix {

enum class BannerEncoding { Utf8, ShiftJis };

// The seven banner lines, each 45 columns and a line feed: three Japanese
// lines, a blank one, then name and version, purpose and licence,
// right-aligned. In Shift-JIS each line is exactly 45 bytes.
std::string bannerText(BannerEncoding encoding);

// True for a locale name such as "ja_JP.SJIS" whose character set is
// Shift-JIS or CP932, by any of their names, in any case.
bool localeNameIsShiftJis(std::string_view localeName);

}  // namespace marvolix
