// Replaces the global operator new and delete of the test program so that the N-th allocation
// made on the calling thread fails: a throwing new raises std::bad_alloc, a std::nothrow new
// yields null. Counts the live blocks of every thread, to find leaks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace reliability {

// From now on, on this thread: the n-th allocation (1-based) made inside a LibraryCall fails, and
// with sticky every later one too, until StopFailing. Allocations of the test itself, outside any
// LibraryCall, are neither counted nor failed.
class LibraryCall {
 public:
  LibraryCall();
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
};
void FailAllocation(uint64_t n, bool sticky);
// Ends the failures; returns how many allocations failed.
uint64_t StopFailing();
// Allocations made on this thread since FailAllocation.
uint64_t AllocationsSinceArmed();
// Allocations that failed so far since FailAllocation.
uint64_t FailedSoFar();
long LiveBlocks();
// From now on, over all threads, an allocation that would bring the bytes allocated and not yet
// freed above cap fails (0: no cap). Returns how many allocations the cap refused since the last
// call.
uint64_t CapLiveBytes(uint64_t cap);
// Bytes allocated and not yet freed, over all threads.
uint64_t LiveBytes();

}  // namespace reliability
