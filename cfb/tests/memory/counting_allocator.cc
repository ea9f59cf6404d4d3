// Counting operator new and delete (counting_allocator.h): each block carries its size in front.
#include "counting_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Allocate and Free must use the same offset: one stores the size at the start of these bytes, the
// other steps back over them to find it.
constexpr std::size_t kFront = 16;  // keeps the block's alignment
std::atomic<std::size_t> live{0}, peak{0};

// A request for 100 bytes takes 116 from malloc, adds 100 to live and returns the address 16 bytes
// in. A request for 0 still yields a non-null pointer on success.
void* Allocate(std::size_t size) noexcept {
  auto* p = static_cast<unsigned char*>(std::malloc(size + kFront));
  if (p == nullptr) return nullptr;
  *reinterpret_cast<std::size_t*>(p) = size;
  // fetch_add returns the old total, so size is added again to get the total including this block.
  const std::size_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once peak is at least now, whichever thread
  // raised it.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return p + kFront;
}

void* AllocateOrThrow(std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void Free(void* q) noexcept {
  // Deleting null must do nothing; stepping back from it would give a bad address.
  if (q == nullptr) return;
  auto* p = static_cast<unsigned char*>(q) - kFront;
  // The size has to be read before free releases the block that holds it.
  live.fetch_sub(*reinterpret_cast<std::size_t*>(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

namespace cfbtest {

std::size_t LiveBytes() { return live.load(std::memory_order_relaxed); }
// With 300 bytes live and a peak of 900, this returns 900 and PeakBytes then starts from 300.
std::size_t ResetPeak() {
  const std::size_t before = peak.load(std::memory_order_relaxed);
  peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return before;
}
std::size_t PeakBytes() { return peak.load(std::memory_order_relaxed); }

}  // namespace cfbtest

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
// These forms must be replaced along with the new forms above, since Free expects the size in
// front of the block. The sized ones ignore their argument and use that stored size.
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
