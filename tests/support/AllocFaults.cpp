/*
 * Replaces the global allocation functions, mmap and munmap, and uses a call's return address to
 * tell whether it came from the watched module's code. watch must first find that address range,
 * since no address lies in the initial empty one. An Arm then resets the counters and turns
 * counting on, and failHere numbers the module's calls to new and mmap and picks the one to fail.
 * The state is global and atomic, so threads share one count, and two Arms alive at once would
 * overwrite each other's.
 */
#include "AllocFaults.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace allocfaults {
namespace {

std::atomic<uintptr_t> g_lo{0}, g_hi{0};  // the watched module's code
std::atomic<bool> g_armed{false};
std::atomic<int64_t> g_seen{0}, g_failAt{0};
std::atomic<bool> g_failed{false};
std::atomic<int64_t> g_mapped{0};
std::atomic<int64_t> g_largest{0};

bool fromModule(const void* caller) {
  const auto at = reinterpret_cast<uintptr_t>(caller);
  return at >= g_lo.load(std::memory_order_relaxed) && at < g_hi.load(std::memory_order_relaxed);
}

// Whether this allocation, made from `caller`, is the one to fail.
bool failHere(const void* caller) {
  if (!g_armed.load(std::memory_order_relaxed) || !fromModule(caller)) return false;
  // Atomic numbering gives each concurrent call its own n, so just one matches: with k = 3 the
  // third fails and later ones succeed. As n starts at 1, k = 0 matches none.
  const int64_t n = g_seen.fetch_add(1) + 1;
  if (n != g_failAt.load(std::memory_order_relaxed)) return false;
  g_failed.store(true);
  return true;
}

void* allocate(std::size_t n, std::size_t align, const void* caller) {
  if (failHere(caller)) return nullptr;
  // malloc(0) may return null, which allocateOrThrow would take for a failure.
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at 64 become 163 /
  // 64 * 64 = 128.
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

void* allocateOrThrow(std::size_t n, std::size_t align, const void* caller) {
  void* p = allocate(n, align, caller);
  if (!p) throw std::bad_alloc();
  return p;
}

struct Range {
  const char* name;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
};

int findModule(dl_phdr_info* info, size_t, void* data) {
  auto* r = static_cast<Range*>(data);
  if (!info->dlpi_name || !std::strstr(info->dlpi_name, r->name)) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // Return addresses lie in code, so only the executable segments widen the range.
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    r->lo = std::min(r->lo, lo);
    r->hi = std::max(r->hi, lo + ph.p_memsz);
  }
  return r->hi > 0 ? 1 : 0;
}

using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);

}  // namespace

bool watch(const std::string& name) {
  Range r{name.c_str()};
  dl_iterate_phdr(findModule, &r);
  if (r.hi == 0) return false;
  // Compared before g_lo is overwritten: watching the same module again keeps the count of what it
  // still holds, while a new address starts from zero.
  if (g_lo.load() != r.lo) g_mapped.store(0);
  g_lo.store(r.lo);
  g_hi.store(r.hi);
  return true;
}

int64_t mappedBytes() {
  return g_mapped.load();
}

Arm::Arm(int64_t k) {
  g_seen.store(0);
  g_failed.store(false);
  g_largest.store(0);
  g_failAt.store(k);
  // Armed after the resets, so that no call is counted and then wiped, or matched against the
  // previous k.
  g_armed.store(true);
}

Arm::~Arm() {
  g_armed.store(false);
}

int64_t Arm::seen() const {
  return g_seen.load();
}

bool Arm::failed() const {
  return g_failed.load();
}

int64_t Arm::largestMapping() const {
  return g_largest.load();
}

}  // namespace allocfaults

using allocfaults::allocate;
using allocfaults::allocateOrThrow;

// The replaceable allocation functions, every form, so that each pair stays
// one allocator's (the sanitizers' own forms would not free ours).
void* operator new(std::size_t n) {
  // The address is taken in the operator itself; taken further down, it could point into this
  // file's code instead of the caller's.
  return allocateOrThrow(n, 0, __builtin_return_address(0));
}
void* operator new[](std::size_t n) {
  return allocateOrThrow(n, 0, __builtin_return_address(0));
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocateOrThrow(n, static_cast<std::size_t>(a), __builtin_return_address(0));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocateOrThrow(n, static_cast<std::size_t>(a), __builtin_return_address(0));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n, 0, __builtin_return_address(0));
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n, 0, __builtin_return_address(0));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a), __builtin_return_address(0));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a), __builtin_return_address(0));
}
void operator delete(void* p) noexcept {
  // free takes blocks from both malloc and aligned_alloc, so no form of delete needs the size or
  // alignment.
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}

// The module's buffers come from mmap: the test binary exports these two so
// that the module's calls reach them (see the link options of the tests).
extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  // RTLD_NEXT finds the definition after this one in the search order, so the wrapper does not
  // call itself; the lookup is done once.
  static const auto real = reinterpret_cast<allocfaults::MmapFn>(dlsym(RTLD_NEXT, "mmap"));
  const void* caller = __builtin_return_address(0);
  if (allocfaults::failHere(caller)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  void* p = real(addr, length, prot, flags, fd, offset);
  if (p != MAP_FAILED && allocfaults::fromModule(caller)) {
    const auto n = static_cast<int64_t>(length);
    allocfaults::g_mapped.fetch_add(n);
    if (allocfaults::g_armed.load()) {
      // A failed exchange reloads was, so the loop ends once n is stored or another thread has
      // stored a value at least as large.
      int64_t was = allocfaults::g_largest.load();
      while (n > was && !allocfaults::g_largest.compare_exchange_weak(was, n)) {
      }
    }
  }
  return p;
}

extern "C" int munmap(void* addr, size_t length) {
  static const auto real = reinterpret_cast<allocfaults::MunmapFn>(dlsym(RTLD_NEXT, "munmap"));
  const int r = real(addr, length);
  // Only a successful unmap called from the module itself is subtracted, matching what mmap added.
  if (r == 0 && allocfaults::fromModule(__builtin_return_address(0)))
    allocfaults::g_mapped.fetch_sub(static_cast<int64_t>(length));
  return r;
}
