// Signals. SIGINT, SIGTERM and SIGHUP cancel: the handler only records the
// signal in lock-free atomics; renders read the flag through the host's abort
// callback and unwind, and the command exits 130, 143 or 129. A second such
// signal, or any other signal that ends the process (SIGQUIT, SIGPIPE, SIGABRT,
// a crash, ...), removes the temporary files and ends the process with that
// signal's default action at once. Everything done in a handler is
// async-signal-safe.
#pragma once

#include <atomic>

namespace hzcli {

void installInterruptHandlers();
// The flag the host's abort callback reads: set by SIGINT, SIGTERM or SIGHUP.
std::atomic<bool>& cancelFlag();
// The signal that interrupted the run, or 0.
int interruptSignal();
// 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP, 0 when not interrupted.
int interruptExitCode();

}  // namespace hzcli
