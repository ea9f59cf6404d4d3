// Reads FAT entries a FAT sector at a time, for walks of long chains: a link costs an array
// access while it stays in the FAT sector of the one before, and a FAT sector that is not cached
// is read together with the FAT sectors placed after it, in one call. Valid while the FAT does
// not change: made for one walk, and dropped with it.
#pragma once

#include <cstdint>

#include "alloc/fat.h"
#include "format.h"
#include "sectors/sector_file.h"

namespace cfb::internal {

// Which FAT a cursor reads: as the transaction sees it (Fat::Next), or as committed
// (Fat::CommittedNext).
enum class FatEntries : bool { kWorking = false, kCommitted = true };

class FatCursor {
 public:
  FatCursor(Fat& fat, SectorFile& sectors, FatEntries entries = FatEntries::kWorking)
      : fat_(fat),
        sectors_(sectors),
        committed_(entries == FatEntries::kCommitted),
        shift_(fat.entry_shift()),
        mask_(fat.entries_per_sector() - 1) {}

  // After anything else read sectors: the next link loads its FAT sector again.
  void Reset() { k_ = UINT32_MAX; }

  uint32_t Next(uint32_t s) {
    const uint32_t k = s >> shift_;
    if (k != k_) Load(k);
    const uint32_t i = s & mask_;
    if (words_) return words_[i];
    return i < valid_ ? Load32(bytes_ + 4 * i) : kFreeSect;
  }

 private:
  void Load(uint32_t k);

  Fat& fat_;
  SectorFile& sectors_;
  const bool committed_;
  const uint32_t shift_, mask_;
  uint32_t k_ = UINT32_MAX;  // the FAT sector loaded
  // Its entries: the transaction's (words_), or the committed bytes as cached, of which the first
  // valid_ count (the rest lie past the committed end of the file). Nothing else touches the
  // cache while a walk runs.
  const uint32_t* words_ = nullptr;
  const uint8_t* bytes_ = nullptr;
  uint32_t valid_ = 0;
};

}  // namespace cfb::internal
