#include <signal.h>

#include <atomic>
#include <csignal>

#include "app/platform/signal_cleanup.h"

namespace marvolix {
namespace {

volatile std::sig_atomic_t armed = 0;
std::atomic<void (*)()> cleanup{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free);

sigset_t maskBeforeHold;
int holds = 0;  // held within a hold changes nothing
bool handlersInstalled = false;

extern "C" void cleanUpAndStop(int signalNumber) {
  if (armed != 0) cleanup.load()();
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);  // delivered as the handler returns
}

// Every signal whose default action ends the process, but SIGPIPE and
// SIGXFSZ: those are ignored, so that the failed write reports itself.
constexpr int kTerminatingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// A signal the tool was started with ignored stays ignored: its old action
// comes back at once, and one that arrived meanwhile, held until then, is
// then dropped. One call for every other signal keeps the start cheap.
void installHandler(int signalNumber) {
  struct sigaction action {};
  action.sa_handler = cleanUpAndStop;
  sigfillset(&action.sa_mask);
  struct sigaction before {};
  if (sigaction(signalNumber, &action, &before) == 0 && before.sa_handler == SIG_IGN) {
    sigaction(signalNumber, &before, nullptr);
  }
}

void installHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  const CleanupHeld held;
  for (const int signalNumber : kTerminatingSignals) installHandler(signalNumber);
#ifdef SIGRTMIN
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) installHandler(signalNumber);
#endif
}

}  // namespace

void armCleanup(void (*cleanUp)()) {
  installHandlers();
  armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  cleanup = cleanUp;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  armed = 1;
}

void disarmCleanup() { armed = 0; }

void cleanUpNow() {
  const CleanupHeld held;
  if (armed != 0) cleanup.load()();
  armed = 0;
}

void holdCleanup() {
  if (holds++ > 0) return;
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &maskBeforeHold);
}

void releaseCleanup() {
  if (--holds == 0) sigprocmask(SIG_SETMASK, &maskBeforeHold, nullptr);
}

std::mutex* cleanupWriteLock() { return nullptr; }

}  // namespace marvolix
