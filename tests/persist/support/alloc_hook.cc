/*
 * Routes the global new and delete operators through malloc and free, and counts live blocks in
 * one atomic shared by all threads. The nothrow forms first consult a per-thread plan that can
 * turn one chosen request into null; the throwing forms bypass it. A test arms the plan, runs its
 * code, then cancels the plan to learn whether it fired.
 */
#include "alloc_hook.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

struct Plan {
  bool armed = false;
  bool fired = false;
  std::size_t size = 0;
  int skip = 0;
};

thread_local Plan plan;
std::atomic<long> live{0};

void* allocate(std::size_t size) {
  // malloc(0) may return null, which would look like a failure, so an empty request takes one
  // byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* allocateOrThrow(std::size_t size) {
  void* p = allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocateNothrow(std::size_t size) {
  if (plan.armed && (plan.size == 0 || plan.size == size)) {
    // Only matching requests use up skip: with skip 2, two succeed and the third fails. Disarming
    // first lets later ones succeed.
    if (plan.skip == 0) {
      plan.armed = false;
      plan.fired = true;
      return nullptr;
    }
    --plan.skip;
  }
  return allocate(size);
}

void deallocate(void* p) {
  if (p == nullptr) return;
  live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

namespace persist_test {

void failNothrowAllocation(std::size_t size, int skip) { plan = Plan{true, false, size, skip}; }

bool stopFailingAllocations() {
  const bool fired = plan.fired;
  plan = Plan{};
  return fired;
}

long liveAllocations() { return live.load(std::memory_order_relaxed); }

}  // namespace persist_test

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNothrow(size);
}
void operator delete(void* p) noexcept { deallocate(p); }
void operator delete[](void* p) noexcept { deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { deallocate(p); }
