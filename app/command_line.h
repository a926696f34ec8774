#pragma once

namespace marvolix {

// The whole tool: banner, arguments, input, output (argument 2, or derived from
// argument 1), conversion; 0 once the output's name holds the whole image, else 1 after one message.
int runCommandLine(int argc, char** argv);

}  // namespace marvolix
