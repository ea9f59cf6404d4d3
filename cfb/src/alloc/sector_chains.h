// Chains of regular sectors that hold metadata (the directory, the mini FAT) or the mini stream:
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

// A chain of regular sectors that holds metadata (the directory, the mini FAT) or the mini stream.
struct MetaStream {
  uint32_t start = kEndOfChain;
  std::vector<uint32_t> chain;  // the walked prefix of the chain, physical ids
  bool complete = false;        // the walk reached the end of the chain
  uint32_t appended = 0;        // sectors added by the transaction, not yet placed
  std::map<uint32_t, std::vector<uint8_t>> dirty;  // changed sectors by index in the chain
  SparseBitmap seen;  // sectors of the chain, to catch a chain that loops
  void Reset(uint32_t new_start) {
    start = new_start;
    chain.clear();
    seen.Clear();
    complete = false;
    appended = 0;
    dirty.clear();
  }
  // What a walk learned of the chain, for the next open of the same file: taken only by a chain
  // of the same start.
  struct Hint {
    uint32_t start = 0;
    std::vector<uint32_t> chain;
    SparseBitmap seen;
    bool complete = false;
  };
  Hint TakeHint() { return {start, std::move(chain), std::move(seen), complete}; }
  void UseHint(Hint h) {
    if (h.start != start) return;
    chain = std::move(h.chain);
    seen = std::move(h.seen);
    complete = h.complete;
  }
};

// A sector whose content MetaPlace moves elsewhere: cleared before it is reused (the directory's
// names and times) or left as it is (the mini FAT's old copy).
enum class OldCopies : bool { kLeave = false, kClear = true };

class SectorChains {
 public:
  SectorChains(SectorFile& sectors, Fat& fat, SectorAllocator& alloc)
      : sectors_(sectors), fat_(fat), alloc_(alloc) {}

  void Walk(MetaStream& m, uint64_t idx);
  uint32_t MetaPhys(MetaStream& m, uint32_t idx);
  uint32_t MetaLength(MetaStream& m);
  void MetaRead(MetaStream& m, uint32_t idx, uint8_t* out);
  const uint8_t* MetaBytes(MetaStream& m, uint32_t idx);
  std::vector<uint8_t>& MetaMutable(MetaStream& m, uint32_t idx, uint8_t fill);
  void MetaPlace(MetaStream& m, OldCopies old);
  void AppendToChain(MetaStream& m, uint32_t s);

 private:
  SectorFile& sectors_;
  Fat& fat_;
  SectorAllocator& alloc_;
};

}  // namespace cfb::internal
