#include "app/out_of_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/messages.h"
#include "app/signal_cleanup.h"

namespace marvolix {
namespace {

// Standard output is unbuffered, so the message needs no memory of its own.
void onAllocationFailure() {
  cleanUpNow();
  std::fwrite(messages::kMemoryError, 1, std::strlen(messages::kMemoryError), stdout);
  std::_Exit(1);
}

}  // namespace

void endOnLowMemory() { std::set_new_handler(onAllocationFailure); }

}  // namespace marvolix
