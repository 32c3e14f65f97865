#include "TempFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hzcli {

namespace {

// One temporary per encoding thread is in use at a time; the encoders are
// far fewer than this.
constexpr int kSlots = 256;

enum SlotState : int { kFree, kFilling, kListed };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<bool> creating{false};  // its file is being created right now
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

Slot g_slots[kSlots];

// Set once the temporaries are being removed: no file is created after that.
std::atomic<bool> g_ending{false};

// How long removal waits for a creation under way to finish (the signal may
// have interrupted the very thread creating it: the wait is then in vain).
constexpr int kCreationWaitMs = 100;

void waitWhileCreating(const Slot& s) {
  const timespec ms = {0, 1'000'000};
  for (int i = 0; i < kCreationWaitMs && s.creating.load(); ++i) nanosleep(&ms, nullptr);
}

// Codec libraries may end the process with exit(): their file goes too.
void installAtExit() {
  static const bool installed = [] { return std::atexit(removeTemporaries) == 0; }();
  (void)installed;
}

}  // namespace

TemporaryFile::TemporaryFile(const std::string& path) {
  installAtExit();
  if (path.size() >= PATH_MAX) return;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].state.store(kListed);
    slot_ = i;
    return;
  }
}

int TemporaryFile::create(int flags, mode_t mode) {
  if (slot_ < 0) {
    errno = EINVAL;
    return -1;
  }
  Slot& s = g_slots[slot_];
  // Announced before the check, as removal sets the flag before it looks:
  // either this sees the removal start, or the removal sees this creation.
  s.creating.store(true);
  if (g_ending.load()) {
    s.creating.store(false);
    errno = EINTR;
    return -1;
  }
  const int fd = open(s.path, flags, mode);
  s.creating.store(false);
  return fd;
}

TemporaryFile::~TemporaryFile() {
  if (slot_ >= 0) g_slots[slot_].state.store(kFree);
}

void removeTemporaries() {
  g_ending.store(true);
  for (Slot& s : g_slots) {
    if (s.state.load() != kListed) continue;
    waitWhileCreating(s);
    unlink(s.path);
  }
}

}  // namespace hzcli
