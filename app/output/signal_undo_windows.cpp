/*
 * Empties or deletes one file on a console interrupt. armFor stores the handle and the flag before
 * it arms cleanUpOnEvent, which picks emptyFile or markForDeletion by that flag.
 */
#include "app/output/signal_undo_windows.h"

#include <atomic>

#include "app/output/new_file_windows.h"
#include "app/output/target_windows.h"
#include "app/platform/signal_cleanup.h"

namespace marvolix {
namespace {

std::atomic<HANDLE> cleanupHandle{INVALID_HANDLE_VALUE};
std::atomic<bool> cleanupEmpties{false};

void cleanUpOnEvent() {
  const HANDLE handle = cleanupHandle;
  if (cleanupEmpties) {
    emptyFile(handle);
  } else {
    markForDeletion(handle);
  }
}

}  // namespace

void armFor(HANDLE handle, bool empties) {
  const CleanupHeld held;
  cleanupHandle = handle;
  cleanupEmpties = empties;
  armCleanup(cleanUpOnEvent);
}

}  // namespace marvolix
