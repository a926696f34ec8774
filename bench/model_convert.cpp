// The conversion by the plain model of the rules (fuzz/model.h): writes the
// image and the progress text it gives for INPUT, to check the tool against.
//
//   model_convert INPUT IMAGE PROGRESS
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/model.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto conversion = marvolix::model::convert(input, std::size_t{1} << 30);
  if (!conversion) return 1;
  std::ofstream(argv[2], std::ios::binary)
      .write(reinterpret_cast<const char*>(conversion->image.data()),
             static_cast<std::streamsize>(conversion->image.size()));
  std::ofstream(argv[3], std::ios::binary) << conversion->progress;
  return 0;
}
