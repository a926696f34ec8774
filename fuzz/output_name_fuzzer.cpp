// deriveOutputName on arbitrary names, against the rule written out plainly.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/derived_name.h"

namespace {

// Decodes the code point at `at` and keeps it only if it is a valid,
// shortest-form scalar value; otherwise the byte stands alone.
std::size_t utf8Length(const std::string& name, std::size_t at) {
  const auto lead = static_cast<unsigned char>(name[at]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length == 1 || lead > 0xF7 || at + length > name.size()) return 1;
  std::uint32_t point = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(name[at + k]);
    if ((next & 0xC0) != 0x80) return 1;
    point = point << 6 | (next & 0x3F);
  }
  const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 1;
  return length;
}

std::optional<std::string> plainRule(const std::string& name) {
  bool recognised = false;
  for (std::size_t i = 0; i + 4 <= name.size(); ++i) {
    const std::string four = name.substr(i, 4);
    if (four == ".ABS" || four == ".S28") recognised = true;
  }
  if (!recognised) return std::nullopt;
  std::string stem;
  std::size_t i = 0;
  for (int characters = 0; characters < 15 && i < name.size() && name[i] != '.'; ++characters) {
    const std::size_t length = utf8Length(name, i);
    stem += name.substr(i, length);
    i += length;
  }
  return stem + ".bin";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (marvolix::deriveOutputName(name) != plainRule(name)) std::abort();
  return 0;
}
