// Runs test code on a thread whose CPU affinity is narrowed, as taskset or a
// cgroup cpuset narrows a process's: the mask of the test's own thread stays.
#pragma once

#include <sched.h>

#include <functional>
#include <thread>
#include <vector>

namespace hztest {

// The CPUs the calling thread may run on.
inline std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  return cpus;
}

// Calls f on a new thread that may run on the first n allowed CPUs only
// (threads it starts inherit the mask); false when there are fewer or the
// mask cannot be set.
inline bool onCpus(size_t n, const std::function<void()>& f) {
  const std::vector<int> cpus = allowedCpus();
  if (cpus.size() < n) return false;
  bool set = false;
  std::thread t([&] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &mask);
    set = sched_setaffinity(0, sizeof mask, &mask) == 0;
    if (set) f();
  });
  t.join();
  return set;
}

}  // namespace hztest
