/*
 * Hands the arguments on unchanged and returns the tool's status as the exit code.
 */
#include "app/command_line.h"

int main(int argc, char** argv) { return marvolix::runCommandLine(argc, argv); }
