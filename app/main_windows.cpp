// The Windows entry point: the arguments arrive as UTF-16, so that every
// name reaches the tool exactly, whatever the code page, and go on as UTF-8.
#include <windows.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/platform/text_windows.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(marvolix::utf8(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return marvolix::runCommandLine(argc, pointers.data());
}
