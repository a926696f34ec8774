#pragma once

#include <string_view>

// Reading a POSIX locale name, for the banner's encoding.
namespace marvolix::platform {

// True for a locale name such as "ja_JP.SJIS" whose character set is
// Shift-JIS or CP932, by any of their names, in any case.
bool localeNameIsShiftJis(std::string_view localeName);

}  // namespace marvolix::platform
