/*
 * Derives the output's name from the input's text alone, without touching the file system.
 */
#include "app/output_name.h"

namespace marvolix {

std::optional<std::string> deriveOutputName(std::string_view inputName) {
  constexpr std::size_t kMaxStemLength = 15;
  const bool recognised =
      inputName.find(".ABS") != std::string_view::npos || inputName.find(".S28") != std::string_view::npos;
  if (!recognised) return std::nullopt;
  const std::string_view head = inputName.substr(0, kMaxStemLength);
  // Without a '.' in head, find gives npos and the whole head stays.
  const std::string_view stem = head.substr(0, head.find('.'));
  return std::string(stem) + ".bin";
}

}  // namespace marvolix
