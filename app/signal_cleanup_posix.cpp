#include <signal.h>

#include <atomic>
#include <csignal>

#include "app/signal_cleanup.h"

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

// A signal the tool was started with ignored stays ignored.
void installHandler(int signalNumber) {
  struct sigaction current {};
  if (sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = cleanUpAndStop;
  sigfillset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
}

void installHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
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
