// A chain of regular sectors that holds metadata (the directory, the mini FAT) or the mini stream:
// walked as far as needed, each sector seen once, and changed copy-on-write (a changed sector is
// held by its index in the chain until a commit places it).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "alloc/fat.h"
#include "alloc/sector_allocator.h"
#include "format.h"
#include "sectors/sector_file.h"
#include "sparse_bitmap.h"

namespace cfb::internal {

// A sector whose content Place moves elsewhere: cleared before it is reused (the directory's
// names and times) or left as it is (the mini FAT's old copy).
enum class OldCopies : bool { kLeave = false, kClear = true };

class SectorChain {
 public:
  // which: the chain's set of sectors, which the allocator keeps so that it never hands one out.
  SectorChain(SectorFile& sectors, Fat& fat, SectorAllocator& alloc, MetadataChain which)
      : sectors_(sectors), fat_(fat), alloc_(alloc), seen_(alloc.chain_sectors(which)) {}
  SectorChain(const SectorChain&) = delete;
  SectorChain& operator=(const SectorChain&) = delete;

  // Starts over at new_start: nothing walked, nothing changed.
  void Reset(uint32_t new_start);
  void Walk(uint64_t idx);
  uint32_t Phys(uint32_t idx);  // the sector at index idx
  uint32_t Length();            // sectors in the chain, those appended included
  void Read(uint32_t idx, uint8_t* out);
  // The bytes of sector idx as the transaction sees them, where they are: valid until the next
  // change of the sector cache or of the transaction's sectors.
  const uint8_t* Bytes(uint32_t idx);
  // The changed copy of sector idx, or nullptr while it is unchanged.
  const uint8_t* ChangedBytes(uint32_t idx) const {
    auto it = dirty_.find(idx);
    return it == dirty_.end() ? nullptr : it->second.data();
  }
  std::vector<uint8_t>& Mutable(uint32_t idx, uint8_t fill);
  // Lets go of the old copies of the changed sectors, once; Place does it when not yet done.
  void ReleaseOldCopies(OldCopies old);
  void Place(OldCopies old);
  void Append(uint32_t s);

  uint32_t start() const { return start_; }
  const std::vector<uint32_t>& walked() const { return chain_; }  // the walked prefix, physical ids
  uint32_t appended() const { return appended_; }                 // sectors added by the transaction, not yet placed
  bool changed() const { return !dirty_.empty(); }
  bool Contains(uint32_t s) const { return seen_.Test(s); }

  // What a walk learned of the chain, for the next open of the same file.
  struct Hint {
    uint32_t start = 0;
    std::vector<uint32_t> chain;
    SparseBitmap seen;
    bool complete = false;
  };
  Hint TakeHint() { return {start_, std::move(chain_), std::move(seen_), complete_}; }
  // Taken only by a chain of the same start.
  void UseHint(Hint h) {
    if (h.start != start_) return;
    chain_ = std::move(h.chain);
    seen_ = std::move(h.seen);
    complete_ = h.complete;
  }
  // Taken whatever the start, which becomes the chain's (checked later by its owner).
  void UseHintAndStart(Hint h) {
    start_ = h.start;
    UseHint(std::move(h));
  }

 private:
  SectorFile& sectors_;
  Fat& fat_;
  SectorAllocator& alloc_;
  uint32_t start_ = kEndOfChain;
  std::vector<uint32_t> chain_;                     // the walked prefix of the chain, physical ids
  bool complete_ = false;                           // the walk reached the end of the chain
  uint32_t appended_ = 0;                           // sectors added by the transaction, not yet placed
  bool released_ = false;                           // ReleaseOldCopies ran since the last Place
  std::map<uint32_t, std::vector<uint8_t>> dirty_;  // changed sectors by index in the chain
  SparseBitmap& seen_;                              // sectors of the chain, to catch a chain that loops
};

}  // namespace cfb::internal
