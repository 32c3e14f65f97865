// Big blocks of memory recycled between the users (renders, frames) that hold
// them at once: whole 2 MiB pages at a page boundary, so the kernel can back
// them with huge pages and their page faults stay few. What is kept is bounded
// by the most one user held at once times the most users at once; blocks
// unused for the idle time are unmapped at the next call, and once no user is
// left the kept ones are lent back to the system (reclaimable under memory
// pressure). One mutex guards it, taken per block.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

namespace hzbase {

class Recycler {
 public:
  // One user's share: what it holds now and at most. It counts among the
  // users from its first take until it is destroyed.
  struct User {
    Recycler* recycler = nullptr;  // set by its first take
    size_t live = 0;
    size_t peak = 0;
    User() = default;
    User(const User&) = delete;
    User& operator=(const User&) = delete;
    ~User();
  };

  struct State {
    size_t held = 0;   // bytes kept for reuse
    size_t bound = 0;  // what may be kept
    int blocks = 0;    // blocks kept
    int users = 0;     // users holding blocks now
  };

  explicit Recycler(double idleSeconds) : idle_(idleSeconds) {}
  Recycler(const Recycler&) = delete;
  Recycler& operator=(const Recycler&) = delete;
  ~Recycler();

  // The size of the block that holds `bytes`: whole huge pages.
  static size_t blockSize(size_t bytes);
  // A block of blockSize(bytes) for `user` (its size in *size); *zeroed when
  // it is fresh from the system. Null when memory is short.
  void* take(size_t bytes, User& user, size_t* size, bool* zeroed);
  // Gives back a block of `size` bytes taken by `user`.
  void give(void* mem, size_t size, User& user);
  State state();
  // Unmaps every kept block (and forgets the past users' figures when none is
  // left).
  void releaseAll();

 private:
  using Clock = std::chrono::steady_clock;
  struct Block {
    void* mem;
    size_t size;
    Clock::time_point given;
  };
  void ended(User& user);
  size_t bound() const { return peak_ * static_cast<size_t>(mostUsers_); }
  // Moves free_[i] into `out` (to be unmapped once the lock is dropped).
  void drop(size_t i, std::vector<Block>& out);
  void expire(Clock::time_point now, std::vector<Block>& out);

  const double idle_;
  std::mutex mu_;
  std::vector<Block> free_;  // most recently given last
  size_t held_ = 0;
  // Since the recycler last stood empty with no user: the most one user held
  // at once, and the most users at once.
  size_t peak_ = 0;
  int users_ = 0;
  int mostUsers_ = 0;
};

}  // namespace hzbase
