#include "app/derived_name.h"

namespace marvolix {
namespace {

// The length of the UTF-8 character that `text` starts with; 1 for a byte
// that starts none (a stray continuation byte, an overlong form, a
// surrogate, a cut sequence), which then counts as a character of its own.
std::size_t characterLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 1;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  }
  if (length == 1 || text.size() < length || byte(1) < low || byte(1) > high) return 1;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 1;
  }
  return length;
}

}  // namespace

std::optional<std::string> deriveOutputName(std::string_view inputName) {
  constexpr int kMaxStemCharacters = 15;
  const bool recognised =
      inputName.find(".ABS") != std::string_view::npos || inputName.find(".S28") != std::string_view::npos;
  if (!recognised) return std::nullopt;
  std::size_t stemEnd = 0;
  for (int characters = 0; characters < kMaxStemCharacters && stemEnd < inputName.size(); ++characters) {
    if (inputName[stemEnd] == '.') break;
    stemEnd += characterLength(inputName.substr(stemEnd));
  }
  return std::string(inputName.substr(0, stemEnd)) + ".bin";
}

}  // namespace marvolix
