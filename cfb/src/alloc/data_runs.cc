// Runs of fresh sectors for stream data (sector_allocator.h): the first as AllocSector finds it,
// then the sectors right after it while each may be taken, or appended past the end of the file,
// so that a large record lies in long runs that go out in few writes and read back in few reads.
#include "alloc/sector_allocator.h"
#include "error.h"

namespace cfb::internal {

uint32_t SectorAllocator::AllocDataRun(uint32_t max, uint32_t* count) {
  const uint32_t first = AllocSector();
  uint32_t n = 1;
  while (n < max) {
    const uint32_t s = first + n;
    if (s < sectors_.count()) {
      if (!Allocatable(s)) break;
      free_.Remove(s);
      ++n;
      continue;
    }
    // Past the end of the file: as far as the range-lock sector and the format's limits allow
    // (AppendSector refuses the next one when the run stops at a limit).
    const bool v3 = sectors_.committed().major_version == 3;
    uint32_t end = s;
    while (n + (end - s) < max && end < kMaxRegSect && !sectors_.IsRangeLock(end) &&
           !(v3 && sectors_.Offset(end) + sectors_.sector_size() > kMaxV3FileSize))
      ++end;
    if (end == s) break;
    sectors_.SetCount(end);
    free_.ScannedTo(end);
    n += end - s;
    break;
  }
  // Every sector of the run is taken: a scan that had reached into it goes on after it.
  if (free_.cursor() > first && free_.cursor() < first + n) free_.ScannedTo(first + n);
  fat_.LinkRun(first, n, kEndOfChain);
  *count = n;
  return first;
}

}  // namespace cfb::internal
