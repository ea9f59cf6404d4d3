/*
 * The operators here go through Allocate and Deallocate, thin wrappers over malloc and free that
 * keep the live counts. An allocation can be refused in two independent ways: first by the calling
 * thread's plan, which counts only while in_library is set, then by the byte cap that all threads
 * share. A refusal becomes std::bad_alloc or null, depending on the form of new that was called.
 */
#include "failing_alloc.h"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {

struct Plan {
  bool armed = false;
  bool sticky = false;
  uint64_t fail_at = 0;
  uint64_t count = 0;
  uint64_t failed = 0;
};

thread_local bool in_library = false;

thread_local Plan plan;
std::atomic<long> live{0};
std::atomic<uint64_t> live_bytes{0}, byte_cap{0}, refused_by_cap{0};

// True when this allocation is to fail.
bool Trip() {
  if (!plan.armed || !in_library) return false;
  ++plan.count;
  // With fail_at 3, allocations 1 and 2 pass and the third fails; sticky makes the fourth and
  // later ones fail too.
  if (plan.count == plan.fail_at || (plan.sticky && plan.count > plan.fail_at)) {
    ++plan.failed;
    return true;
  }
  return false;
}

void* Allocate(std::size_t size) {
  const uint64_t cap = byte_cap.load(std::memory_order_relaxed);
  if (cap != 0 && live_bytes.load(std::memory_order_relaxed) + size > cap) {
    refused_by_cap.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  // malloc(0) may return null, which would look like a failed allocation, so an empty request
  // takes one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) {
    live.fetch_add(1, std::memory_order_relaxed);
    // Counts the usable size, which may exceed the request, so that Deallocate can subtract the
    // same amount without a stored size.
    live_bytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
  }
  return p;
}

void Deallocate(void* p) {
  if (p == nullptr) return;
  live.fetch_sub(1, std::memory_order_relaxed);
  // Must come before free, since the block's size cannot be asked for afterwards.
  live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

void* AllocateOrThrow(std::size_t size) {
  void* p = Trip() ? nullptr : Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateOrNull(std::size_t size) noexcept { return Trip() ? nullptr : Allocate(size); }

}  // namespace

namespace reliability {

LibraryCall::LibraryCall() { in_library = true; }
LibraryCall::~LibraryCall() { in_library = false; }

void FailAllocation(uint64_t n, bool sticky) { plan = Plan{true, sticky, n, 0, 0}; }

uint64_t StopFailing() {
  const uint64_t failed = plan.failed;
  plan = Plan{};
  return failed;
}

uint64_t AllocationsSinceArmed() { return plan.count; }
uint64_t FailedSoFar() { return plan.failed; }
long LiveBlocks() { return live.load(std::memory_order_relaxed); }

uint64_t CapLiveBytes(uint64_t cap) {
  byte_cap.store(cap, std::memory_order_relaxed);
  // Reads and clears in one step, so a refusal on another thread is neither lost nor reported
  // twice.
  return refused_by_cap.exchange(0, std::memory_order_relaxed);
}

uint64_t LiveBytes() { return live_bytes.load(std::memory_order_relaxed); }

}  // namespace reliability

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void operator delete(void* p) noexcept { Deallocate(p); }
void operator delete[](void* p) noexcept { Deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { Deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { Deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Deallocate(p); }
