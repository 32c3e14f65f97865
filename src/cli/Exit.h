// Exit codes of the hazeloom command and the failure record every stage hands
// back instead of throwing: the code the process ends with and the message
// printed on stderr.
#pragma once

#include <string>
#include <utility>

namespace hzcli {

enum ExitCode : int {
  kExitOk = 0,
  kExitNotDone = 1,     // farm status: frames still running or pending, none failed
  kExitUsage = 2,       // bad command line
  kExitPluginLoad = 3,  // the plug-in module or the image library could not be loaded or set up
  kExitIO = 4,          // missing, unreadable or unwritable file, unsupported format
  kExitRender = 5,      // the plug-in returned an error
  kExitSighup = 129,    // interrupted by SIGHUP (the terminal closed)
  kExitSigint = 130,    // interrupted by SIGINT
  kExitSigterm = 143,   // interrupted by SIGTERM
};

struct Failure {
  int code = kExitOk;
  std::string message;
};

// Fills `failure` and returns false, so a stage can `return fail(f, ...)`.
inline bool fail(Failure& failure, int code, std::string message) {
  failure.code = code;
  failure.message = std::move(message);
  return false;
}

}  // namespace hzcli
