// The live-heap meter of fuzz_support.h.
//
// Under AddressSanitizer or ThreadSanitizer the sanitizer allocator calls our hooks on every
// allocation and release. Without a sanitizer allocator (plain g++ or clang builds, UBSan alone)
// the global operators new and delete are replaced by ones that count; the engine allocates only
// through them. Elsewhere the meter is inactive.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <unistd.h>

#include "fuzz_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FUZZ_METER_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#ifndef FUZZ_METER_HOOKS
#define FUZZ_METER_HOOKS 1
#endif
#endif

#if defined(FUZZ_METER_HOOKS)
// The sanitizer runtimes' interface (sanitizer/allocator_interface.h, which g++ does not ship).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
void __sanitizer_print_stack_trace();
}
#elif defined(__GLIBC__)
#include <execinfo.h>
#include <malloc.h>
#define FUZZ_METER_OPERATORS 1
#endif

namespace {

// Signed, so that releasing blocks allocated before the counting began takes the figure below zero
// instead of wrapping it round to a huge one.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
std::atomic<int64_t> g_limit{0};  // 0: none
// Set by the first allocation past the limit and never cleared. Allocations made while the report
// is being written come back through Add, and this flag keeps them from starting a second report
// inside the first.
std::atomic<bool> g_tripped{false};
// Only the pointer is kept, so the text given to SetLimit must stay valid for as long as that
// limit can trip.
const char* g_what = "";

// Called from inside an allocation: no allocation here (snprintf into the stack, write(2)).
[[noreturn]] void OverLimit(int64_t now, int64_t limit) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf,
                              "\n*** FUZZ FAULT: %s: the heap reached %lld bytes, past the limit of %lld bytes "
                              "(its memory budget above the heap at the input's start); the allocation:\n",
                              g_what, static_cast<long long>(now), static_cast<long long>(limit));
  // snprintf returns the length it wanted, which may exceed the buffer. A message of 300
  // characters is cut to the 255 that buf holds before its terminator.
  if (n > 0) (void)!write(2, buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
#if defined(FUZZ_METER_HOOKS)
  __sanitizer_print_stack_trace();
#elif defined(__GLIBC__)
  void* frames[64];
  // backtrace_symbols_fd writes straight to the descriptor, whereas backtrace_symbols would
  // allocate its result.
  backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
#endif
  std::abort();
}

inline void Add(size_t n) {
  // fetch_add returns the value before the addition, so n is added again: with 1000 live and n =
  // 24, now is 1024. Each thread thus judges the total that its own allocation produced.
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) + static_cast<int64_t>(n);
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once now is stored or another thread has
  // recorded a peak at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  const int64_t limit = g_limit.load(std::memory_order_relaxed);
  // Reaching the limit exactly is allowed. The flag is exchanged last, so allocations within the
  // limit never touch it.
  if (limit != 0 && now > limit && !g_tripped.exchange(true)) OverLimit(now, limit);
}

inline void Sub(size_t n) { g_live.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed); }

}  // namespace

#if defined(FUZZ_METER_HOOKS)

namespace {

void OnMalloc(const volatile void* p, size_t size) {
  if (p != nullptr) Add(size);
}

void OnFree(const volatile void* p) {
  // The hook receives no size, so the allocator is asked while the block is still known to it.
  if (p != nullptr) Sub(__sanitizer_get_allocated_size(p));
}

// Runs during static initialisation. The counters above are constant-initialised, so the hooks may
// fire at once.
const bool g_installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;

}  // namespace

namespace fuzz::meter {
bool Active() { return g_installed; }
}  // namespace fuzz::meter

#elif defined(FUZZ_METER_OPERATORS)

namespace {

void* Allocate(size_t n) {
  // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
  // for one byte.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // Counts the usable size rather than n, because Release has only the pointer and must subtract
  // the same figure. A request for 20 bytes that gets a 24-byte block adds 24 and later takes off
  // 24.
  Add(malloc_usable_size(p));
  return p;
}

void* AllocateAligned(size_t n, std::align_val_t al) {
  size_t a = static_cast<size_t>(al);
  if (a < sizeof(void*)) a = sizeof(void*);
  // Rounds the size up to a multiple of the alignment: n = 100 with a = 64 gives 128. Zero stays
  // zero, and the next line then asks for one full unit.
  size_t rounded = (n + a - 1) / a * a;
  void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded);
  if (p == nullptr) throw std::bad_alloc();
  Add(malloc_usable_size(p));
  return p;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  // The size must be read before free, after which the block may no longer be queried.
  Sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
// The exception has to be caught here, since one leaving a noexcept function ends the program.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(size_t n, std::align_val_t al) { return AllocateAligned(n, al); }
void* operator new[](size_t n, std::align_val_t al) { return AllocateAligned(n, al); }
void* operator new(size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(n, al);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(n, al);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
// The size and alignment arguments are ignored throughout: free takes blocks from both malloc and
// aligned_alloc, so one Release serves every form.
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }

namespace fuzz::meter {
bool Active() { return true; }
}  // namespace fuzz::meter

#else

namespace fuzz::meter {
bool Active() { return false; }
}  // namespace fuzz::meter

#endif

namespace fuzz::meter {
int64_t Live() { return g_live.load(std::memory_order_relaxed); }
int64_t Peak() { return g_peak.load(std::memory_order_relaxed); }
// Restarts from the current live figure, not zero, so that the peak covers what is already
// allocated.
void ResetPeak() { g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed); }
void SetLimit(int64_t baseline, uint64_t budget, const char* what) {
  g_what = what;
  // The stored limit is absolute: a baseline of 5000 and a budget of 1000 trip on the first
  // allocation that takes the heap above 6000.
  g_limit.store(baseline + static_cast<int64_t>(budget), std::memory_order_relaxed);
}
void ClearLimit() { g_limit.store(0, std::memory_order_relaxed); }
}  // namespace fuzz::meter
