// deriveOutputName on arbitrary names, against the rule written out plainly.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/output_name.h"

namespace {

std::optional<std::string> plainRule(const std::string& name) {
  bool recognised = false;
  for (std::size_t i = 0; i + 4 <= name.size(); ++i) {
    const std::string four = name.substr(i, 4);
    if (four == ".ABS" || four == ".S28") recognised = true;
  }
  if (!recognised) return std::nullopt;
  std::string stem;
  for (std::size_t i = 0; i < name.size() && i < 15 && name[i] != '.'; ++i) stem += name[i];
  return stem + ".bin";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (marvolix::deriveOutputName(name) != plainRule(name)) std::abort();
  return 0;
}
