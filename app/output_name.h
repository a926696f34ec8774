#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marvolix {

// The output name for the form that names no output: the input name up to
// its first '.', looking at no more than its first 15 characters (UTF-8
// characters, never split; a byte that is no valid UTF-8 counts as one),
// followed by ".bin". Names are plain strings: drive letters, slashes and backslashes
// get no special meaning, so the cap may cut inside a directory name.
// Yields nothing unless ".ABS" or ".S28" (exactly that case) occurs
// somewhere in the input name.
std::optional<std::string> deriveOutputName(std::string_view inputName);

}  // namespace marvolix
