/*
 * Looks only at the character set part of a locale name, folded to one spelling and compared
 * whole.
 */
#include "app/platform/locale.h"

#include <cctype>
#include <string>

namespace marvolix::platform {

bool localeNameIsShiftJis(std::string_view localeName) {
  const std::size_t dot = localeName.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view codeset = localeName.substr(dot + 1);
  // Drops a modifier such as "@euro"; without '@', npos keeps everything.
  codeset = codeset.substr(0, codeset.find('@'));
  std::string folded;
  for (const char c : codeset) {
    // "Shift_JIS" and "SHIFT-JIS" both become "shiftjis". The cast keeps tolower defined for
    // negative chars.
    if (c != '-' && c != '_') folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // Every name the C library knows for either (its gconv aliases), and
  // Solaris's PCK.
  for (const std::string_view name : {"sjis", "shiftjis", "mskanji", "csshiftjis", "pck", "cp932", "ms932",
                                      "windows31j", "cswindows31j", "sjiswin", "sjisopen", "ibm943", "csibm943"}) {
    if (folded == name) return true;
  }
  return false;
}

}  // namespace marvolix::platform
