#include <windows.h>

#include <atomic>
#include <mutex>

#include "app/platform/signal_cleanup.h"

namespace marvolix {
namespace {

// The console handler runs on a thread of its own, so it and the writes
// take one lock: it cleans up only between two writes, and ends the process
// while it still holds the lock, so that no write follows.
std::mutex cleanupLock;
std::atomic<bool> armed{false};
std::atomic<void (*)()> cleanup{nullptr};
int holds = 0;  // the main thread's holds; only the outermost takes the lock

BOOL WINAPI onConsoleEvent(DWORD) {
  cleanupLock.lock();
  if (!armed) {
    cleanupLock.unlock();
    return FALSE;  // the default handler ends the process
  }
  cleanup.load()();
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

void armCleanup(void (*cleanUp)()) {
  static const bool installed = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
  (void)installed;
  const CleanupHeld held;
  cleanup = cleanUp;
  armed = true;
}

void disarmCleanup() {
  const CleanupHeld held;
  armed = false;
}

// Without the lock: the failure may come while this thread holds it.
void cleanUpNow() {
  if (armed.exchange(false)) cleanup.load()();
}

void holdCleanup() {
  if (holds++ == 0) cleanupLock.lock();
}

void releaseCleanup() {
  if (--holds == 0) cleanupLock.unlock();
}

std::mutex* cleanupWriteLock() { return &cleanupLock; }

}  // namespace marvolix
