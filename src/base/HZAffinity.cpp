/*
 * Counts the CPUs in the calling thread's affinity mask (pid 0), or the hardware threads when that
 * query fails.
 */
#include "HZAffinity.h"

#include <sched.h>

#include <thread>

namespace hzbase {

unsigned cpusAllowed() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return std::thread::hardware_concurrency();
}

}  // namespace hzbase
