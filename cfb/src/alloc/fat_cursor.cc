// FAT entries a FAT sector at a time (fat_cursor.h).
#include "alloc/fat_cursor.h"

#include <algorithm>
#include <vector>

namespace cfb::internal {

void FatCursor::Load(uint32_t k) {
  k_ = UINT32_MAX;  // nothing valid until this load is done
  words_ = nullptr;
  valid_ = 0;
  const uint32_t per = mask_ + 1;
  if (!committed_) {
    if (const std::vector<uint32_t>* changed = fat_.ChangedSector(k)) {
      words_ = changed->data();
      k_ = k;
      return;
    }
  }
  const uint32_t nfat = sectors_.committed().num_fat_sectors;
  const uint64_t first = uint64_t(k) << shift_;
  // Past the committed end of the file nothing is in use, whatever another writer left there.
  if (k >= nfat || first >= sectors_.committed_count()) {
    k_ = k;
    return;
  }
  const uint32_t loc = fat_.CommittedLoc(k);
  if (!sectors_.cache().Find(loc)) {
    // The FAT sectors that follow k and lie right after it come in the same read: a long chain
    // runs through them next.
    constexpr uint32_t kAheadBytes = 64 << 10;
    const uint32_t ahead = std::max<uint32_t>(1, kAheadBytes >> sectors_.shift());
    std::vector<uint32_t> run{loc};
    for (uint32_t j = k + 1; j < nfat && run.size() < ahead; ++j) {
      if (!fat_.KnowsLoc(j)) break;
      const uint32_t l = fat_.CommittedLoc(j);
      if (l != run.back() + 1) break;
      run.push_back(l);
    }
    sectors_.Prefetch(run.data(), run.size());
  }
  bytes_ = sectors_.Committed(loc);
  valid_ = uint32_t(std::min<uint64_t>(per, sectors_.committed_count() - first));
  k_ = k;
}

}  // namespace cfb::internal
