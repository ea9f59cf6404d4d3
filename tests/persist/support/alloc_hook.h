// Replaces the global operator new and delete of the test program (and of every library it loads)
// so that tests can make chosen allocations fail, cap the memory in use and count live blocks.
// Two ways to pick the allocation that fails, one per kind of test: a std::nothrow allocation of a
// given size (a library call's own checks for null), or the n-th allocation inside a LibraryCall
// (sweeps over every allocation of a call).
#pragma once

#include <cstddef>
#include <cstdint>

namespace persist_test {

// On the calling thread, the (skip + 1)-th later std::nothrow allocation of exactly size bytes
// (any size when size is 0) yields null, once.
void failNothrowAllocation(std::size_t size, int skip = 0);
// Cancels a failure that has not happened yet; true when one had happened.
bool stopFailingAllocations();

// From now on, on this thread: the n-th allocation (1-based) made inside a LibraryCall fails (a
// throwing new raises std::bad_alloc, a std::nothrow new yields null), and with sticky every
// later one too, until stopFailing. Allocations of the test itself, outside any LibraryCall, are
// neither counted nor failed.
class LibraryCall {
 public:
  LibraryCall();
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
};
void failAllocation(uint64_t n, bool sticky);
// Ends the failures; returns how many allocations failed.
uint64_t stopFailing();
// Allocations made on this thread since failAllocation.
uint64_t allocationsSinceArmed();
// Allocations that failed so far since failAllocation.
uint64_t failedSoFar();

// From now on, over all threads, an allocation that would bring the bytes allocated and not yet
// freed above cap fails (0: no cap). Returns how many allocations the cap refused since the last
// call.
uint64_t capLiveBytes(uint64_t cap);
// Bytes allocated and not yet freed, over all threads.
uint64_t liveBytes();
// Blocks allocated through operator new and not yet freed, over all threads.
long liveAllocations();

}  // namespace persist_test
