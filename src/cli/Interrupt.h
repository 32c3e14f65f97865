// Ctrl-C and SIGTERM: the handler only records the signal in lock-free atomics
// (all a signal handler may safely do); renders read the flag through the
// host's abort callback and unwind, and the command exits 130 or 143. A second
// signal of the same kind ends the process at once (default action).
#pragma once

#include <atomic>

namespace hzcli {

void installInterruptHandlers();
// The flag the host's abort callback reads: set by SIGINT or SIGTERM.
std::atomic<bool>& cancelFlag();
// The signal that interrupted the run, or 0.
int interruptSignal();
// 130 for SIGINT, 143 for SIGTERM, 0 when not interrupted.
int interruptExitCode();

}  // namespace hzcli
