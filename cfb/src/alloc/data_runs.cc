// Runs of fresh sectors for stream data (sector_allocator.h): the first as AllocSector finds it,
// then the sectors right after it while each may be taken, or appended past the end of the file,
// so that a large record lies in long runs that go out in few writes and read back in few reads.
#include "alloc/fat_cursor.h"
#include "alloc/sector_allocator.h"
#include "error.h"

namespace cfb::internal {

uint32_t SectorAllocator::AllocDataRun(uint32_t max, uint32_t* count) {
  const uint32_t first = AllocSector();
  uint32_t n = 1;
  // The working entries a FAT sector at a time; nothing changes the FAT until the run is linked.
  FatCursor working(fat_, sectors_);
  while (n < max) {
    const uint32_t s = first + n;
    if (s < sectors_.count()) {
      // Allocatable, with the working entry at hand: where its FAT sector is unchanged, the
      // committed entry is the same one (CommittedNext leaves a cursor over a changed sector valid).
      if (InZone(s) && !taking_zone_) break;
      const uint32_t w = working.Next(s);
      const uint32_t c = w == kFreeSect && fat_.IsChanged(s >> fat_.entry_shift()) ? fat_.CommittedNext(s) : w;
      if (!MayTake(s, w, c)) break;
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
  // Every sector of the run is taken: no longer listed as free, and a scan that had reached into
  // it goes on after it.
  free_.RemoveRange(first, first + n);
  if (free_.cursor() > first && free_.cursor() < first + n) free_.ScannedTo(first + n);
  fat_.LinkRun(first, n, kEndOfChain);
  *count = n;
  return first;
}

void SectorAllocator::ReleaseDataRun(uint32_t first, uint32_t count) {
  {
    // Nothing below touches the FAT or the sector cache while the cursor reads.
    FatCursor committed(fat_, sectors_, FatEntries::kCommitted);
    for (uint32_t s = first; s < first + count; ++s) {
      if (committed.Next(s) != kFreeSect) {
        sectors_.changes().FreedSector(s, true);
        sectors_.SetZero(s, false);
      } else {
        sectors_.Discard(s);
        free_.Add(s);
      }
    }
  }
  fat_.FreeRun(first, count);
}

}  // namespace cfb::internal
