// The mini stream and the mini FAT: mini sectors (64 bytes) inside the mini stream's container
// chain, which the root entry names and sizes; their allocation (free in the committed and the
// working mini FAT, not held, reached by no stream chain), reads, writes and clearing.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "alloc/fat.h"
#include "alloc/held_units.h"
#include "alloc/sector_allocator.h"
#include "alloc/sector_chains.h"
#include "directory/directory.h"
#include "format.h"
#include "sectors/sector_file.h"
#include "sparse_bitmap.h"

namespace cfb::internal {

class MiniStream {
 public:
  MiniStream(SectorFile& sectors, Fat& fat_table, SectorAllocator& alloc, SectorChains& chains,
             Directory& directory)
      : sectors_(sectors), fat_(fat_table), alloc_(alloc), chains_(chains), directory_(directory) {}
  // The mini sectors of stream chains met, which are never handed out: handed down once.
  void SetReached(const SparseBitmap* stream_minis) { reached_ = stream_minis; }

  uint64_t RootSize() {  // the mini stream's size
    return EntryStreamSize(directory_.EntryBytes(0), sectors_.committed().major_version == 3);
  }
  uint32_t MiniNext(uint32_t m);
  uint32_t MiniCommittedNext(uint32_t m);
  void MiniSetNext(uint32_t m, uint32_t v);
  uint32_t AllocMini();
  void ReleaseMini(uint32_t m);
  MetaStream& Mini();  // the container chain, reloaded from the root entry when stale
  uint64_t MiniLimit(uint64_t mini_stream_size) const;
  uint64_t MiniCapacity();  // mini sectors the mini stream's chain can hold
  void ReadMini(uint32_t m, uint8_t* out);
  void WriteMini(uint32_t m, const uint8_t* in);
  bool IsHeldMini(uint32_t m) const { return held.Contains(m); }
  // Overwrites free mini sectors (ascending) with zeros; how many of them, from the first, it cleared.
  size_t ClearMinis(const std::vector<uint32_t>& minis);

  MetaStream minifat;    // the mini FAT's sectors
  MetaStream container;  // the mini stream's sectors
  bool stale = false;    // container must be reloaded from the root entry
  // Below the cursor every free mini sector is in free_minis; above it nothing is known yet.
  uint32_t cursor = 0;
  std::set<uint32_t> free_minis;
  std::vector<uint32_t> freed;  // freed by the transaction, cleared once held no more
  // Free in the committed state, yet not to be written before the next sync (commit_record.h):
  // what the last commit freed.
  HeldUnits held;

 private:
  SectorFile& sectors_;
  Fat& fat_;
  SectorAllocator& alloc_;
  SectorChains& chains_;
  Directory& directory_;
  const SparseBitmap* reached_ = nullptr;
};

}  // namespace cfb::internal
