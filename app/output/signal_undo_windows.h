#pragma once

#include <windows.h>

// What a console interrupt undoes on Windows: the console handler's copy of
// the one file to empty or delete, kept apart from the state it mirrors
// because the handler runs on a thread of its own.
namespace marvolix {

// Until disarmed, an interrupt empties the file `handle` (written in place,
// `empties`) or deletes it (the new file).
void armFor(HANDLE handle, bool empties);

}  // namespace marvolix
