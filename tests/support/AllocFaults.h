// Allocation failures injected into a loaded module, for tests that prove a
// render survives running out of memory at any allocation. The test binary
// that links AllocFaults.cpp replaces the global operator new and mmap; while
// an Arm is alive, the allocations whose caller lies in the watched module
// (its standard containers, its mmap'd buffers) are counted, and the k-th one
// fails: operator new throws std::bad_alloc (nothrow forms give null), mmap
// gives MAP_FAILED with ENOMEM. Everything else allocates as usual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace allocfaults {

// Watches the loaded module whose file name contains `name`; false when no
// loaded object matches.
bool watch(const std::string& name);

// Bytes the watched module has mapped and not yet unmapped, counted since it
// was first watched: the engine's buffers it still holds.
int64_t mappedBytes();

// Fails the k-th watched allocation (1-based) while alive; k = 0 only counts.
class Arm {
 public:
  explicit Arm(int64_t k);
  ~Arm();
  Arm(const Arm&) = delete;
  Arm& operator=(const Arm&) = delete;
  // Watched allocations seen so far, and whether the k-th one was failed.
  int64_t seen() const;
  bool failed() const;
  // The largest mapping the module made while armed, in bytes.
  int64_t largestMapping() const;
};

}  // namespace allocfaults
