// The buffer pool behind CpuBackend's frame-sized allocations: one process-wide
// recycler of big blocks (hzbase::Recycler, which the host's worlds use too),
// each render one of its users.
#include <sanitizer/asan_interface.h>

#include "HZCpuBackend.h"

namespace hz {

namespace {

hzbase::Recycler& pool() {
  static hzbase::Recycler r(kPoolIdleSeconds);
  return r;
}

}  // namespace

void poolOpen() {
  pool();
}

void* poolTake(CpuBackend& render, size_t bytes) {
  size_t size = 0;
  bool zeroed = false;
  void* mem = pool().take(bytes, render.pooled, &size, &zeroed);
  // Under AddressSanitizer the rounding slack of a block given back stays
  // poisoned, so an overrun of the buffer is reported as it would be on the heap.
  if (mem) ASAN_UNPOISON_MEMORY_REGION(mem, bytes);
  return mem;
}

void poolGive(CpuBackend& render, void* mem, size_t bytes) {
  const size_t size = hzbase::Recycler::blockSize(bytes);
  ASAN_POISON_MEMORY_REGION(mem, size);
  pool().give(mem, size, render.pooled);
}

BufferPoolState bufferPoolState() {
  const hzbase::Recycler::State s = pool().state();
  return BufferPoolState{s.held, s.bound, s.blocks, s.users};
}

void releaseBufferPool() {
  pool().releaseAll();
}

}  // namespace hz
