// Stream contents: the two spaces (space.h, spaces.h), the claims of every chain (which unit each
// stream chain holds, so that two chains sharing a unit are caught and no allocator hands out a
// reached unit; the same pass over the directory checks the storage trees, TreeClaim), and reads, writes and resizes
// with copy-on-write of every unit the last commit still uses.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "alloc/fat.h"
#include "alloc/sector_allocator.h"
#include "alloc/sector_chain.h"
#include "directory/directory.h"
#include "format.h"
#include "mini/mini_stream.h"
#include "sectors/sector_file.h"
#include "sparse_bitmap.h"
#include "streams/space.h"

namespace cfb::internal {

class Streams {
 public:
  Streams(SectorFile& sectors, Fat& fat_table, SectorAllocator& alloc, Directory& directory, MiniStream& mini)
      : sectors_(sectors), fat_(fat_table), alloc_(alloc), directory_(directory), mini_(mini) {}

  struct RegularSpace;
  struct MiniSpace;
  class Spaces;  // both, and the one a stream of a given size lives in
  // The key of a stream's chain in the walked chains (ReachedUnits): its entry and its space.
  static uint64_t WalkKey(uint32_t owner, bool mini) { return uint64_t(owner) << 1 | (mini ? 1 : 0); }

  std::vector<uint32_t> WalkChain(Space& sp, uint32_t owner, uint32_t start, uint64_t count);
  void FreeChain(Space& sp, uint32_t owner, uint32_t start, uint64_t count);
  void NoteWalked(Space& sp, uint32_t owner, uint64_t units);  // checked for its first units
  // The chain of owner was checked for its first units already (or every chain was).
  bool WalkedAtLeast(Space& sp, uint32_t owner, uint64_t units) const;
  void MarkReached(bool mini, uint32_t u);  // on a stream chain
  void MarkUnreached(bool mini, uint32_t u);
  bool IsUsed(bool mini, uint32_t u) const;
  bool InMetaChain(uint32_t s) const;
  void ClaimAll();
  void WriteUnits(Space& sp, DirEntry& e, uint64_t offset, const uint8_t* data, size_t n, uint64_t new_size);
  void ShrinkUnits(Space& sp, DirEntry& e, uint64_t new_size);
  // Appends count fresh regular sectors to chain, in runs, holding the whole sectors at data,
  // which go straight to the file; links them on from the chain's last sector.
  void WriteFreshRuns(std::vector<uint32_t>& chain, uint64_t count, const uint8_t* data);
  size_t ReadEntry(const DirEntry& e, uint64_t offset, void* buf, size_t n);
  // Bytes of a stream in the mini stream, its chain walked: straight into out.
  void ReadMini(const std::vector<uint32_t>& chain, uint64_t offset, uint8_t* out, size_t n);

 private:
  SectorFile& sectors_;
  Fat& fat_;
  SectorAllocator& alloc_;
  Directory& directory_;
  MiniStream& mini_;
};

}  // namespace cfb::internal
