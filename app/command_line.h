#pragma once

namespace marvolix {

// The whole tool: prints the banner, checks the arguments, opens the input
// and then the output (named by argument 2, or derived from argument 1 when
// three or more arguments follow), converts, and returns the exit status:
// 0 for a complete image, 1 after printing one message for any failure.
// Never truncates the input; the output's name shows the earlier file until
// the image is complete, and keeps it after any failure.
int runCommandLine(int argc, char** argv);

}  // namespace marvolix
