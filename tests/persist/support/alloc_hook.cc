/*
 * Routes the program's new and delete through malloc and free, with a chance to refuse a request
 * before malloc sees it. A request passes the calling thread's failure plans first, then the byte
 * cap that all threads share; a refusal becomes std::bad_alloc or null, depending on the form of
 * new. Plans are thread-local, so arming one leaves other threads alone, while the totals are
 * atomics that any thread updates.
 */
#include "alloc_hook.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// failNothrowAllocation's: one std::nothrow allocation of a size.
struct SizedPlan {
  bool armed = false;
  bool fired = false;
  std::size_t size = 0;
  int skip = 0;
};

// failAllocation's: the n-th allocation inside a LibraryCall, and with sticky every later one.
struct CountedPlan {
  bool armed = false;
  bool sticky = false;
  uint64_t fail_at = 0;
  uint64_t count = 0;
  uint64_t failed = 0;
};

thread_local SizedPlan sized;
thread_local CountedPlan counted;
// A flag, not a depth: when LibraryCalls nest, the end of the inner one clears it for the outer
// one too.
thread_local bool in_library = false;
std::atomic<long> live{0};
std::atomic<uint64_t> live_bytes{0}, byte_cap{0}, refused_by_cap{0};

std::size_t BlockSize(void* p) {
#ifdef _WIN32
  return _msize(p);
#else
  return malloc_usable_size(p);
#endif
}

// True when this allocation is to fail by the counted plan.
bool Trip() {
  if (!counted.armed || !in_library) return false;
  // Counting before comparing makes fail_at 1-based: with fail_at 3, the third call fails, and
  // with sticky the fourth and later ones too.
  ++counted.count;
  if (counted.count == counted.fail_at || (counted.sticky && counted.count > counted.fail_at)) {
    ++counted.failed;
    return true;
  }
  return false;
}

// True when this std::nothrow allocation is to fail by the sized plan.
bool TripSized(std::size_t size) {
  if (!sized.armed || (sized.size != 0 && sized.size != size)) return false;
  // Only requests of a matching size use up skip: with skip 2, two matches pass and the third
  // fails.
  if (sized.skip > 0) {
    --sized.skip;
    return false;
  }
  sized.armed = false;
  sized.fired = true;
  return true;
}

void* Allocate(std::size_t size) {
  const uint64_t cap = byte_cap.load(std::memory_order_relaxed);
  // With cap 100 and 64 bytes live, a request for 36 passes and one for 37 is refused.
  if (cap != 0 && live_bytes.load(std::memory_order_relaxed) + size > cap) {
    refused_by_cap.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  // malloc(0) may return null, which callers would take for a failure.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) {
    live.fetch_add(1, std::memory_order_relaxed);
    live_bytes.fetch_add(BlockSize(p), std::memory_order_relaxed);
  }
  return p;
}

void Deallocate(void* p) {
  if (p == nullptr) return;
  live.fetch_sub(1, std::memory_order_relaxed);
  // The size must be read before free, and by the same measure Allocate added, or the total would
  // drift.
  live_bytes.fetch_sub(BlockSize(p), std::memory_order_relaxed);
  std::free(p);
}

void* AllocateOrThrow(std::size_t size) {
  void* p = Trip() ? nullptr : Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateOrNull(std::size_t size) noexcept {
  // A request failed here never reaches Trip, so the counted plan doesn't number it.
  if (TripSized(size)) return nullptr;
  return Trip() ? nullptr : Allocate(size);
}

}  // namespace

namespace persist_test {

void failNothrowAllocation(std::size_t size, int skip) { sized = SizedPlan{true, false, size, skip}; }

bool stopFailingAllocations() {
  const bool fired = sized.fired;
  sized = SizedPlan{};
  return fired;
}

LibraryCall::LibraryCall() { in_library = true; }
LibraryCall::~LibraryCall() { in_library = false; }

void failAllocation(uint64_t n, bool sticky) { counted = CountedPlan{true, sticky, n, 0, 0}; }

uint64_t stopFailing() {
  const uint64_t failed = counted.failed;
  counted = CountedPlan{};
  return failed;
}

// Stays readable until stopFailing or a new failAllocation resets the plan.
uint64_t allocationsSinceArmed() { return counted.count; }
uint64_t failedSoFar() { return counted.failed; }

uint64_t capLiveBytes(uint64_t cap) {
  byte_cap.store(cap, std::memory_order_relaxed);
  return refused_by_cap.exchange(0, std::memory_order_relaxed);
}

uint64_t liveBytes() { return live_bytes.load(std::memory_order_relaxed); }
long liveAllocations() { return live.load(std::memory_order_relaxed); }

}  // namespace persist_test

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* p) noexcept { Deallocate(p); }
void operator delete[](void* p) noexcept { Deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { Deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { Deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Deallocate(p); }
