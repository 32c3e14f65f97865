#include "Interrupt.h"

#include <csignal>

#include "Exit.h"

namespace hzcli {

namespace {

std::atomic<bool> g_cancel{false};
std::atomic<int> g_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void onSignal(int sig) {
  int none = 0;
  g_signal.compare_exchange_strong(none, sig);
  g_cancel.store(true);
  std::signal(sig, SIG_DFL);
}

}  // namespace

void installInterruptHandlers() {
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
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
    default: return 0;
  }
}

}  // namespace hzcli
