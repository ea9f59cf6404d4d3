// Replaces the global operator new and delete of the test program (and of every library it loads)
// so that tests can make a chosen std::nothrow allocation fail and count live blocks.
#pragma once

#include <cstddef>

namespace persist_test {

// On the calling thread, the (skip + 1)-th later std::nothrow allocation of exactly size bytes
// (any size when size is 0) yields null, once.
void failNothrowAllocation(std::size_t size, int skip = 0);
// Cancels a failure that has not happened yet; true when one had happened.
bool stopFailingAllocations();
// Blocks allocated through operator new and not yet freed, over all threads.
long liveAllocations();

}  // namespace persist_test
