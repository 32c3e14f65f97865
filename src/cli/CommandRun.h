// One command run as the process's work: the tool's message stream and signal
// handlers set up, failures reported, interruptions turned into exit codes.
// The binary runs the commands that read no image through it and the image
// library (Images.h) the others, each with its own copy of that state.
#pragma once

#include "CliArgs.h"
#include "Exit.h"

namespace hzcli {

// Prints "hazeloom: MESSAGE" on the message stream; returns the failure's code.
int reportFailure(const Failure& failure);

// Under an address-space limit (ulimit -v): whether `n` more threads can run
// at once. Checked before the libraries start their pools, which hang or end
// the process when a thread cannot start; fails with kExitIO and a message.
bool threadsCanStart(int n, Failure& failure);

// Quiets the libraries (below -v), installs the interrupt handlers and runs
// `command`, whose exit code it returns; an exception no stage caught ends the
// command with a message, and a signal that came while nothing was rendering
// still ends it as interrupted.
int runGuarded(const CliArgs& args, int (*command)(const CliArgs&));

}  // namespace hzcli
