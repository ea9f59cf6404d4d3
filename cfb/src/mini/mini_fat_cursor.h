// Reads mini FAT entries a mini FAT sector at a time: the one walk of mini chains, over the mini
// FAT's sectors as its caller reads them (the chain's own reads, or a pass's buffers of its own).
// An entry past the mini FAT is free.
#pragma once

#include <cstdint>

#include "format.h"

namespace cfb::internal {

// bytes(idx): the bytes of mini FAT sector idx, valid until the next call.
template <class SectorBytes>
class MiniFatCursor {
 public:
  MiniFatCursor(uint32_t entry_shift, uint32_t minifat_sectors, SectorBytes bytes)
      : shift_(entry_shift), mask_((uint32_t(1) << entry_shift) - 1), sectors_(minifat_sectors), bytes_(bytes) {}

  uint32_t Next(uint32_t m) {
    const uint32_t idx = m >> shift_;
    if (idx >= sectors_) return kFreeSect;
    if (idx != idx_) {
      idx_ = UINT32_MAX;
      sector_ = bytes_(idx);
      idx_ = idx;
    }
    return Load32(sector_ + 4 * (m & mask_));
  }

 private:
  const uint32_t shift_, mask_, sectors_;
  SectorBytes bytes_;
  uint32_t idx_ = UINT32_MAX;  // the mini FAT sector at sector_
  const uint8_t* sector_ = nullptr;
};

}  // namespace cfb::internal
