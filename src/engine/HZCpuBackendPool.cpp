// The buffer pool behind CpuBackend's frame-sized allocations: blocks of whole
// huge pages, kept between renders under a bound and lent back when idle. One
// mutex guards it; it is taken per buffer, never per pixel.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "HZCpuBackend.h"

namespace hz {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHugePage = size_t{2} << 20;

size_t blockSize(size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// Maps `size` bytes at a huge-page boundary, so the kernel can back the block
// with huge pages and its page faults stay few.
void* mapBlock(size_t size) {
  const size_t span = size + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const size_t head = (kHugePage - reinterpret_cast<uintptr_t>(raw) % kHugePage) % kHugePage;
  const size_t tail = span - head - size;
  char* const mem = static_cast<char*>(raw) + head;
  if (head > 0) munmap(raw, head);
  if (tail > 0) munmap(mem + size, tail);
  madvise(mem, size, MADV_HUGEPAGE);  // advice only: failure changes nothing
  return mem;
}

struct Block {
  void* mem;
  size_t size;
  Clock::time_point given;
};

struct Pool {
  std::mutex mu;
  std::vector<Block> free;  // most recently given last
  uint64_t held = 0;
  // Since the pool last stood empty with no render running: the most pooled
  // bytes one render held at once, and the most renders running at once.
  uint64_t peak = 0;
  int running = 0;
  int mostRunning = 0;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();
  uint64_t bound() const { return peak * static_cast<uint64_t>(mostRunning); }

  // Moves free[i] into `out` (to be unmapped once the lock is dropped).
  void drop(size_t i, std::vector<Block>& out) {
    held -= free[i].size;
    out.push_back(free[i]);
    free.erase(free.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // Drops blocks nobody took for kPoolIdleSeconds, and forgets the past
  // renders' figures once nothing is held or running.
  void expire(Clock::time_point now, std::vector<Block>& out) {
    const auto idle = std::chrono::duration<double>(kPoolIdleSeconds);
    while (!free.empty() && now - free.front().given > idle) drop(0, out);
    if (free.empty() && running == 0) {
      peak = 0;
      mostRunning = 0;
    }
  }
};

void unmap(const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    ASAN_UNPOISON_MEMORY_REGION(b.mem, b.size);
    munmap(b.mem, b.size);
  }
}

Pool::~Pool() {
  unmap(free);
}

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

void poolOpen() {
  pool();
}

void* poolTake(CpuBackend& render, size_t bytes) {
  const size_t size = blockSize(bytes);
  Pool& p = pool();
  std::vector<Block> expired;
  void* mem = nullptr;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.expire(Clock::now(), expired);
    for (size_t i = p.free.size(); i-- > 0;) {
      if (p.free[i].size != size) continue;
      mem = p.free[i].mem;
      p.held -= size;
      p.free.erase(p.free.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  unmap(expired);
  if (!mem) mem = mapBlock(size);
  if (!mem) return nullptr;
  // Under AddressSanitizer the rounding slack stays poisoned, so an overrun
  // of the buffer is reported as it would be on the heap.
  ASAN_UNPOISON_MEMORY_REGION(mem, bytes);
  std::lock_guard<std::mutex> lock(p.mu);
  if (!render.pooledRender) {
    render.pooledRender = true;
    p.mostRunning = std::max(p.mostRunning, ++p.running);
  }
  render.pooledLive += size;
  render.pooledPeak = std::max(render.pooledPeak, render.pooledLive);
  p.peak = std::max(p.peak, render.pooledPeak);
  return mem;
}

void poolGive(CpuBackend& render, void* mem, size_t bytes) {
  const size_t size = blockSize(bytes);
  ASAN_POISON_MEMORY_REGION(mem, size);
  Pool& p = pool();
  std::vector<Block> dropped;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    render.pooledLive -= std::min<uint64_t>(render.pooledLive, size);
    const Clock::time_point now = Clock::now();
    p.free.push_back(Block{mem, size, now});
    p.held += size;
    // Oldest first: the block just given is the likeliest to be asked for next.
    while (p.held > p.bound()) p.drop(0, dropped);
    p.expire(now, dropped);
  }
  unmap(dropped);
}

void poolRenderEnded(CpuBackend& render) {
  if (!render.pooledRender) return;
  render.pooledRender = false;
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  if (--p.running > 0) return;
  // Idle: the pages stay mapped for the next render, but the system may take
  // them back under memory pressure instead of swapping anything out.
  for (const Block& b : p.free) madvise(b.mem, b.size, MADV_FREE);
}

BufferPoolState bufferPoolState() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  return BufferPoolState{p.held, p.bound(), static_cast<int>(p.free.size()), p.running};
}

void releaseBufferPool() {
  Pool& p = pool();
  std::vector<Block> all;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    all.swap(p.free);
    p.held = 0;
    if (p.running == 0) {
      p.peak = 0;
      p.mostRunning = 0;
    }
  }
  unmap(all);
}

}  // namespace hz
