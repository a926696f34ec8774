#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The hidden temporary name that a new file has beside the output until it
// takes the output's place; one formula for both platforms.
namespace marvolix {

// How much of `base` a temporary name keeps: at most `most` units, never
// ending inside a character: not before a UTF-8 continuation byte (POSIX
// names are UTF-8 bytes as a rule, and exFAT and NTFS refuse a broken
// one), nor after a UTF-16 high surrogate (Windows).
template <class Char>
std::size_t characterCut(std::basic_string_view<Char> base, std::size_t most) {
  std::size_t cut = std::min(base.size(), most);
  if constexpr (sizeof(Char) == 1) {
    const auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(base[at]) & 0xC0) == 0x80; };
    // A UTF-8 character has at most three continuation bytes; a longer run
    // is no UTF-8, and a cut there breaks no character.
    for (int back = 0; back < 3 && cut > 0 && cut < base.size() && continues(cut); ++back) --cut;
  } else {
    const auto high = [&](std::size_t at) { return base[at] >= 0xD800 && base[at] <= 0xDBFF; };
    if (cut > 0 && cut < base.size() && high(cut - 1)) --cut;
  }
  return cut;
}

// The hidden temporary name beside `base` (the last part of the output's
// name): "." + base (cut to 200 units at a character's end) + "." + six
// characters taken from `seed`.
template <class Char>
std::basic_string<Char> temporaryName(std::basic_string_view<Char> base, std::uint64_t seed) {
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::basic_string<Char> name(1, Char('.'));
  name.append(base.substr(0, characterCut(base, 200)));
  name.push_back(Char('.'));
  for (int i = 0; i < 6; ++i, seed /= 36) name.push_back(Char(kDigits[seed % 36]));
  return name;
}

// A seed that differs on every call within the process and between
// processes started at once: `clock` and `process` mixed with a counter.
std::uint64_t temporarySeed(std::uint64_t clock, std::uint64_t process);

}  // namespace marvolix
