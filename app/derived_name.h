#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marvolix {

// The input name up to its first '.' within its first 15 UTF-8 characters, directories
// counted like any other part, then ".bin"; nothing unless ".ABS" or ".S28" occurs in it.
std::optional<std::string> deriveOutputName(std::string_view inputName);

}  // namespace marvolix
