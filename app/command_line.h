#pragma once

namespace marvolix {

// The whole tool: banner, arguments, input, output (argument 2, or derived
// from argument 1), conversion; returns 0 for a complete image, 1 after one
// message. The output's name changes only when the image is complete.
int runCommandLine(int argc, char** argv);

}  // namespace marvolix
