// The mini stream and the mini FAT: mini sectors (64 bytes) inside the mini stream's container
// chain, which the root entry names and sizes; their allocation (free in the committed and the
// working mini FAT, not held, reached by no stream chain), reads, writes and clearing.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "alloc/fat.h"
#include "alloc/free_space.h"
#include "alloc/held_units.h"
#include "alloc/sector_allocator.h"
#include "alloc/sector_chain.h"
#include "directory/directory.h"
#include "format.h"
#include "mini/mini_fat_cursor.h"
#include "sectors/sector_file.h"
#include "sparse_bitmap.h"

namespace cfb::internal {

class MiniStream {
 public:
  MiniStream(SectorFile& sectors, Fat& fat_table, SectorAllocator& alloc, Directory& directory)
      : sectors_(sectors),
        fat_(fat_table),
        alloc_(alloc),
        directory_(directory),
        minifat_(sectors, fat_table, alloc, MetadataChain::kMiniFat),
        container_(sectors, fat_table, alloc, MetadataChain::kMiniStream) {}

  uint64_t RootSize() {  // the mini stream's size
    return EntryStreamSize(directory_.EntryBytes(0), sectors_.committed().major_version == 3);
  }
  uint32_t Next(uint32_t m);
  uint32_t CommittedNext(uint32_t m);
  // Appends to out the mini sectors from first up to end (excluded) that are free in the
  // committed and the working mini FAT, reading each mini FAT sector once.
  void FreeInBoth(uint32_t first, uint64_t end, std::vector<uint32_t>* out);
  // A walk of the working mini FAT over sectors read by bytes (MiniFatCursor), for a pass that
  // reads the mini FAT its own way.
  template <class SectorBytes>
  MiniFatCursor<SectorBytes> Cursor(SectorBytes bytes) const {
    return {fat_.entry_shift(), sectors_.header().num_minifat_sectors, bytes};
  }
  // A walk of the working mini FAT that looks a mini FAT sector up once for each sector it
  // enters, not for each link: for one chain's walk, while nothing else reads or changes sectors.
  auto WalkCursor() {
    return Cursor([this](uint32_t idx) { return minifat_.Bytes(idx); });
  }
  void SetNext(uint32_t m, uint32_t v);
  uint32_t Alloc();
  // The one rule of a mini sector inside the mini stream that may be handed out, its mini FAT
  // entries read only when the cheaper test passes: free in the working and the committed mini
  // FAT, not held, reached by no stream chain.
  template <class Working, class Committed>
  bool MayTake(uint32_t m, Working working, Committed committed) const {
    return !IsHeld(m) && working() == kFreeSect && committed() == kFreeSect && !alloc_.reached().Test(true, m);
  }
  // The same rule for entries at hand (a scan of a mini FAT sector): then the cheapest test.
  bool MayTake(uint32_t m, uint32_t working, uint32_t committed) const {
    return working == kFreeSect && committed == kFreeSect &&
           MayTake(
               m, [] { return kFreeSect; }, [] { return kFreeSect; });
  }
  void Release(uint32_t m);
  SectorChain& Container();  // the container chain, reloaded from the root entry when stale
  uint64_t Limit(uint64_t mini_stream_size) const;
  uint64_t Capacity();  // mini sectors the mini stream's chain can hold
  void Read(uint32_t m, uint8_t* out);
  void Write(uint32_t m, const uint8_t* in);
  bool IsHeld(uint32_t m) const { return held_.Contains(m); }
  // Overwrites free mini sectors (ascending) with zeros; how many of them, from the first, it cleared.
  size_t Clear(const std::vector<uint32_t>& minis);

  // From the committed header: the mini FAT's chain; the container's waits for the root entry.
  void Load(uint32_t first_minifat_sector) {
    minifat_.Reset(first_minifat_sector);
    container_.Reset(kEndOfChain);
  }
  // The root entry names the container's first sector: a chain known from elsewhere that starts
  // anywhere else is dropped.
  void UseRoot(uint32_t root_start) {
    if (container_.start() != root_start) container_.Reset(root_start);
  }
  SectorChain& fat_chain() { return minifat_; }  // the mini FAT's sectors
  const SectorChain& fat_chain() const { return minifat_; }
  // The container chain as it is (Container() reloads it when stale).
  const SectorChain& container() const { return container_; }

  // Mini sectors known to be free (checked again when taken).
  void AddFree(uint32_t m) { free_.Add(m); }
  template <class It>
  void AddFree(It first, It last) {
    free_.Add(first, last);
  }
  void ForgetFree() { free_.Forget(); }
  // Free in the committed state, yet not to be written before the next sync (commit_record.h):
  // what the last commit freed.
  HeldUnits& held() { return held_; }

  // A rollback: the committed mini FAT's chain, the container's reloaded from the root entry
  // when next used, nothing known of free mini sectors.
  void Revert();
  // What an object learned of the mini FAT and the mini stream, for the next open of the file.
  struct Hint {
    FreeSpace::Hint free;
    SectorChain::Hint minifat, container;
  };
  Hint TakeHint();
  void UseHint(Hint h);

 private:
  SectorFile& sectors_;
  Fat& fat_;
  SectorAllocator& alloc_;
  Directory& directory_;
  SectorChain minifat_;    // the mini FAT's sectors
  SectorChain container_;  // the mini stream's sectors
  bool stale_ = false;     // container_ must be reloaded from the root entry
  FreeSpace free_;         // the known free mini sectors and the scan cursor
  HeldUnits held_;
};

}  // namespace cfb::internal
