#pragma once

// A lack of memory as one more failure: the tool's message and status 1,
// never an abort with text on standard error.
namespace marvolix {

// From here on, an allocation that cannot be had cleans up the output as a
// signal would, prints "Memory Error" and ends the tool with status 1.
void endOnLowMemory();

}  // namespace marvolix
