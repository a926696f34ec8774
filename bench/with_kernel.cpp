// The tool with its decoder's kernel chosen by the first argument, for
// measuring each kernel on this processor (callgrind.sh --by-path):
//   with_kernel ssse3 IN OUT
#include <cstdio>

#include "app/command_line.h"
#include "convert/record.h"

int main(int argc, char** argv) {
  if (argc < 2 || !marvolix::useRecordKernel(argv[1])) {
    std::fprintf(stderr, "with_kernel: this processor runs no kernel '%s'\n", argc < 2 ? "" : argv[1]);
    return 2;
  }
  argv[1] = argv[0];
  return marvolix::runCommandLine(argc - 1, argv + 1);
}
