#include "CommandRun.h"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "Interrupt.h"
#include "Progress.h"

namespace hzcli {

int reportFailure(const Failure& failure) {
  std::fprintf(messageStream(), "hazeloom: %s\n", failure.message.c_str());
  return failure.code;
}

int runGuarded(const CliArgs& args, int (*command)(const CliArgs&)) {
  if (args.verbosity < 2) quietLibraries();
  installInterruptHandlers();
  int code = kExitOk;
  // Nothing may end the process without a message.
  try {
    code = command(args);
  } catch (const std::bad_alloc&) {
    code = reportFailure({kExitIO, "out of memory"});
  } catch (const std::exception& e) {
    code = reportFailure({kExitRender, std::string("internal error: ") + e.what()});
  }
  return interruptExitCode() ? interruptExitCode() : code;
}

}  // namespace hzcli
