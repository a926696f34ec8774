#pragma once

namespace marvolix {

// The whole tool: prints the banner, checks the arguments, opens the input
// and then the output (named by argument 2, or derived from argument 1 when
// three or more arguments follow), converts, and returns the exit status:
// 0 for a complete image, 1 after printing one message for any failure.
// Never truncates the input, and removes a regular output file that a read
// or write failure left incomplete.
int runCommandLine(int argc, char** argv);

}  // namespace marvolix
