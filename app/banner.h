#pragma once

#include <string>
#include <string_view>

namespace marvolix {

// How the banner's Japanese lines are encoded: as the console or locale takes them.
enum class BannerEncoding { Utf8, ShiftJis };

// The seven banner lines, each 45 columns and a line feed (in Shift-JIS 45 bytes): three
// Japanese lines, a blank one, then name and version, purpose and licence, right-aligned.
std::string bannerText(BannerEncoding encoding);

}  // namespace marvolix
