#include "Interrupt.h"

#include <unistd.h>

#include <csignal>

#include "Exit.h"
#include "Sanitized.h"
#include "TempFiles.h"

namespace hzcli {

namespace {

std::atomic<bool> g_cancel{false};
std::atomic<int> g_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

constexpr int kCancelling[] = {SIGINT, SIGTERM, SIGHUP};
// Signals whose default action ends the process, other than the cancelling
// ones. The sanitizers report memory faults from their own handlers, which are
// left in place in their builds.
constexpr int kEnding[] = {
    SIGQUIT, SIGPIPE, SIGABRT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
#if !defined(HZ_SANITIZED_BUILD)
    SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,
#endif
};

// Removes the temporaries and ends the process as the signal would have.
[[noreturn]] void endWith(int sig) {
  removeTemporaries();
  std::signal(sig, SIG_DFL);
  // Within its own handler the signal is blocked: let the default act now.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached: the default action ends the process
}

extern "C" void onCancel(int sig) {
  int none = 0;
  if (g_signal.compare_exchange_strong(none, sig)) {
    g_cancel.store(true);
    return;
  }
  endWith(sig);
}

extern "C" void onEnd(int sig) {
  endWith(sig);
}

void handle(int sig, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // A second cancelling signal must reach its handler while the first is
  // being handled.
  for (int s : kCancelling) sigaddset(&sa.sa_mask, s);
  sigdelset(&sa.sa_mask, sig);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void installInterruptHandlers() {
  for (int sig : kCancelling) handle(sig, onCancel);
  for (int sig : kEnding) {
    struct sigaction old = {};
    // A signal ignored by whoever started us stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    handle(sig, onEnd);
  }
}

std::atomic<bool>& cancelFlag() {
  return g_cancel;
}

int interruptSignal() {
  return g_signal.load();
}

int interruptExitCode() {
  switch (g_signal.load()) {
    case SIGINT: return kExitSigint;
    case SIGTERM: return kExitSigterm;
    case SIGHUP: return kExitSighup;
    default: return 0;
  }
}

}  // namespace hzcli
