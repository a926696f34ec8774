#pragma once

#include <mutex>

// What a terminating signal (on Windows, a console interrupt) does before the
// tool ends by it: runs the one cleanup armed, if any. signal_cleanup_posix.cpp
// and signal_cleanup_windows.cpp behind it.
namespace marvolix {

// Until disarmCleanup, a terminating signal calls `cleanUp` and then ends the
// tool as that signal would. `cleanUp` must be async-signal-safe.
void armCleanup(void (*cleanUp)());
void disarmCleanup();

// Runs the armed cleanup now, as a signal would, and disarms: for a failure
// the tool cannot return from. Async-signal-safe.
void cleanUpNow();

// While held, no cleanup runs: signals are blocked (POSIX) or the console
// handler waits (Windows). Taken around whatever the cleanup must see whole.
void holdCleanup();
void releaseCleanup();

struct CleanupHeld {
  CleanupHeld() { holdCleanup(); }
  ~CleanupHeld() { releaseCleanup(); }
  CleanupHeld(const CleanupHeld&) = delete;
  CleanupHeld& operator=(const CleanupHeld&) = delete;
};

// The lock that the image writer holds around each write so that a cleanup
// on another thread (a Windows console handler) runs only between writes;
// nullptr where the cleanup runs on the writing thread itself (POSIX).
std::mutex* cleanupWriteLock();

}  // namespace marvolix
