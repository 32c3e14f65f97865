/*
 * Serves blocks from a free list before mapping new ones. take and give do their accounting under
 * the mutex but collect blocks to unmap in a local vector, so the munmap calls run after the lock
 * is released. Each user's live bytes raise its peak, and the peaks together with the user count
 * set the bound that give trims the list to.
 */
#include "HZRecycler.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace hzbase {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// Maps `size` bytes at a huge-page boundary.
void* mapBlock(size_t size) {
  // One huge page extra leaves room to move the start up to a boundary. If raw lies 4096 bytes
  // past one, head is 2 MiB - 4096 and tail 4096; if raw is aligned, head is 0 and the whole extra
  // page is tail.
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

template <class Blocks>
void unmap(const Blocks& blocks) {
  for (const auto& b : blocks) {
    // A user may have poisoned what it gave back (AddressSanitizer builds).
    ASAN_UNPOISON_MEMORY_REGION(b.mem, b.size);
    munmap(b.mem, b.size);
  }
}

}  // namespace

Recycler::User::~User() {
  if (recycler) recycler->ended(*this);
}

Recycler::~Recycler() {
  unmap(free_);
}

size_t Recycler::blockSize(size_t bytes) {
  // Rounds up: 1 byte gives 2 MiB, 2 MiB + 1 gives 4 MiB.
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

void Recycler::drop(size_t i, std::vector<Block>& out) {
  held_ -= free_[i].size;
  out.push_back(free_[i]);
  free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
}

void Recycler::expire(Clock::time_point now, std::vector<Block>& out) {
  // give appends with a rising steady clock, so the front is the oldest and the loop can stop at
  // the first block still young enough.
  const auto idle = std::chrono::duration<double>(idle_);
  while (!free_.empty() && now - free_.front().given > idle) drop(0, out);
  if (free_.empty() && users_ == 0) {
    peak_ = 0;
    mostUsers_ = 0;
  }
}

void* Recycler::take(size_t bytes, User& user, size_t* size, bool* zeroed) {
  *size = blockSize(bytes);
  std::vector<Block> expired;
  void* mem = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    expire(Clock::now(), expired);
    // Newest first, and an exact size match: a larger block is not split.
    for (size_t i = free_.size(); i-- > 0;) {
      if (free_[i].size != *size) continue;
      mem = free_[i].mem;
      held_ -= *size;
      free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  unmap(expired);
  *zeroed = !mem;
  // Mapping happens outside the lock; the user's figures change only once a block is in hand.
  if (!mem) mem = mapBlock(*size);
  if (!mem) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  if (!user.recycler) {
    user.recycler = this;
    mostUsers_ = std::max(mostUsers_, ++users_);
  }
  user.live += *size;
  user.peak = std::max(user.peak, user.live);
  peak_ = std::max(peak_, user.peak);
  return mem;
}

void Recycler::give(void* mem, size_t size, User& user) {
  std::vector<Block> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The min keeps the unsigned count from wrapping below zero.
    user.live -= std::min(user.live, size);
    const Clock::time_point now = Clock::now();
    free_.push_back(Block{mem, size, now});
    held_ += size;
    // Oldest first: the block just given is the likeliest to be asked for next.
    while (held_ > bound()) drop(0, dropped);
    expire(now, dropped);
  }
  unmap(dropped);
}

void Recycler::ended(User& user) {
  user.recycler = nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  if (--users_ > 0) return;
  // No user left: the pages stay mapped for the next one, but the system may
  // take them back under memory pressure instead of swapping anything out.
  for (const Block& b : free_) madvise(b.mem, b.size, MADV_FREE);
}

Recycler::State Recycler::state() {
  std::lock_guard<std::mutex> lock(mu_);
  return State{held_, bound(), static_cast<int>(free_.size()), users_};
}

void Recycler::releaseAll() {
  std::vector<Block> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(free_);
    held_ = 0;
    if (users_ == 0) {
      peak_ = 0;
      mostUsers_ = 0;
    }
  }
  unmap(all);
}

}  // namespace hzbase
