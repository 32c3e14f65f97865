#include "TempFiles.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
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
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);

Slot g_slots[kSlots];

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

TemporaryFile::~TemporaryFile() {
  if (slot_ >= 0) g_slots[slot_].state.store(kFree);
}

void removeTemporaries() {
  for (Slot& s : g_slots) {
    if (s.state.load() == kListed) unlink(s.path);
  }
}

}  // namespace hzcli
