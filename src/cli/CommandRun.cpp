#include "CommandRun.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Interrupt.h"
#include "Progress.h"

namespace hzcli {

int reportFailure(const Failure& failure) {
  std::fprintf(messageStream(), "hazeloom: %s\n", failure.message.c_str());
  return failure.code;
}

namespace {

// The address-space limit (ulimit -v) in MiB, or 0 when there is none.
uint64_t addressSpaceLimitMiB() {
  struct rlimit limit = {};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(limit.rlim_cur) >> 20;
}

// Under an address-space limit every thread's malloc arena (64 MiB of address
// space each) would soon use it up, and threads then fail to start: the
// libraries' pools have a dozen. A few shared arenas fit.
void fitAddressSpaceLimit() {
  constexpr int kArenasUnderALimit = 2;
  if (addressSpaceLimitMiB() > 0) mallopt(M_ARENA_MAX, kArenasUnderALimit);
}

std::string threadFailure(const std::system_error& e) {
  std::string message = std::string("out of memory: cannot start a thread (") + e.what() + ")";
  if (const uint64_t limit = addressSpaceLimitMiB())
    message += " within the address-space limit of " + std::to_string(limit) +
               " MiB (ulimit -v): raise it, or give fewer --threads or --jobs";
  return message;
}

}  // namespace

bool threadsCanStart(int n, Failure& failure) {
  if (addressSpaceLimitMiB() == 0) return true;
  std::mutex mu;
  std::condition_variable go;
  bool done = false;
  std::vector<std::thread> started;
  started.reserve(static_cast<size_t>(std::max(n, 0)));
  std::string why;
  try {
    for (int i = 0; i < n; ++i)
      started.emplace_back([&] {
        std::unique_lock<std::mutex> lock(mu);
        go.wait(lock, [&] { return done; });
      });
  } catch (const std::system_error& e) {
    why = threadFailure(e);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  go.notify_all();
  for (std::thread& t : started) t.join();
  return why.empty() || fail(failure, kExitIO, why);
}

int runGuarded(const CliArgs& args, int (*command)(const CliArgs&)) {
  if (args.verbosity < 2) quietLibraries();
  installInterruptHandlers();
  fitAddressSpaceLimit();
  int code = kExitOk;
  // Nothing may end the process without a message.
  try {
    code = command(args);
  } catch (const std::bad_alloc&) {
    code = reportFailure({kExitIO, "out of memory"});
  } catch (const std::system_error& e) {
    // A thread that cannot start (its stack) is memory running out too.
    code = e.code() == std::errc::resource_unavailable_try_again
               ? reportFailure({kExitIO, threadFailure(e)})
               : reportFailure({kExitRender, std::string("internal error: ") + e.what()});
  } catch (const std::exception& e) {
    code = reportFailure({kExitRender, std::string("internal error: ") + e.what()});
  }
  return interruptExitCode() ? interruptExitCode() : code;
}

}  // namespace hzcli
