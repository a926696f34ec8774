#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marvolix {

// The input name up to its first '.' within its first 15 UTF-8 characters,
// then ".bin"; nothing unless ".ABS" or ".S28" occurs in it. Separators have
// no meaning, so the cap may cut inside a directory name.
std::optional<std::string> deriveOutputName(std::string_view inputName);

}  // namespace marvolix
