/*
 * Creates temporary files beside their targets, renames them into place, and keeps a fixed table
 * of their paths so that leftovers can be deleted at exit. Each slot's atomic state decides who
 * may touch its path. Destroying a TemporaryFile only frees its slot; the file itself stays on
 * disk.
 */
#include "TempFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace hzcli {

namespace {

// One temporary per encoding thread is in use at a time; the encoders are
// far fewer than this.
constexpr int kSlots = 256;

// kFilling reserves a slot for one thread while the path is copied; removal skips it, so a
// half-copied path is not unlinked.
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
  // The slot also needs room for the terminating null. A path that is too long, or a full table,
  // leaves slot_ unset.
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

// Works through lock-free atomics and unlink alone, with no locks or allocation, and leaves the
// slot states as they are.
void removeTemporaries() {
  for (Slot& s : g_slots) {
    if (s.state.load() == kListed) unlink(s.path);
  }
}

int createTemporaryBeside(const std::string& path, std::string& tmp,
                          std::optional<TemporaryFile>& listed, std::string& why) {
  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  static std::atomic<unsigned> serial{0};
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Appended piece by piece: GCC 12 misjudges "." + std::string as overlapping.
    std::string name(1, '.');
    // For out.exr in process 1234 with serial 0 the name is ".out.exr.1234-0.tmp.exr".
    name.append(target.filename().string()).append(1, '.').append(std::to_string(getpid()));
    name.append(1, '-').append(std::to_string(serial.fetch_add(1))).append(".tmp");
    name.append(target.extension().string());
    tmp = (dir / name).string();
    listed.reset();
    // Listed before the file is created, so an exit right after open still finds it.
    listed.emplace(tmp);
    if (!listed->ok()) {
      why = tmp.size() >= PATH_MAX ? "path too long" : "too many files being written at once";
      return -1;
    }
    const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    // Only a name already taken is retried, with the next serial; other errors would recur.
    if (errno != EEXIST) break;
  }
  // Read errno before the reset, which could change it.
  why = std::strerror(errno);
  listed.reset();
  return -1;
}

bool placeTemporary(const std::string& tmp, const std::string& path, bool noClobber,
                    std::string& why) {
  if (noClobber) {
    // The existence check and the rename are one step, so a file that appears meanwhile is not
    // overwritten.
    if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    why = errno == EEXIST ? "file exists (--no-clobber)" : std::strerror(errno);
    return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  why = std::strerror(errno);
  return false;
}

}  // namespace hzcli
