// Sector allocation. A sector is handed out only when it is free in the committed FAT and in the
// working one, inside the file, not the range-lock sector, not held (what the last commit freed
// is held until a sync has followed its header) and reached by no chain. Also places the
// metadata a commit writes, and moves the FAT and DIFAT sectors that changed (RelocateFat).
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "alloc/fat.h"
#include "alloc/free_space.h"
#include "alloc/held_units.h"
#include "alloc/reached_units.h"
#include "format.h"
#include "sectors/sector_file.h"
#include "sparse_bitmap.h"

namespace cfb::internal {

// The chains of regular sectors that hold metadata or the mini stream.
enum class MetadataChain : uint8_t { kDirectory, kMiniFat, kMiniStream };

class SectorAllocator {
 public:
  SectorAllocator(SectorFile& sectors, Fat& fat) : sectors_(sectors), fat_(fat) {}

  // The units of stream chains met (owned here, marked by the stream layer).
  ReachedUnits& reached() { return reached_; }
  const ReachedUnits& reached() const { return reached_; }
  // The sectors of each metadata chain, kept here so that every allocation sees them; changed
  // only by the chain itself (SectorChain), which walks and places it.
  SparseBitmap& chain_sectors(MetadataChain which) { return chain_sectors_[size_t(which)]; }
  bool Reached(uint32_t s) const {  // on a known chain
    if (reached_.Test(false, s)) return true;
    for (const SparseBitmap& c : chain_sectors_)
      if (c.Test(s)) return true;
    return false;
  }
  bool IsHeld(uint32_t s) const {
    if (s == sectors_.changes().reserved()) return true;
    if (!held_.takeable()) return held_.Contains(s);
    // The record the durable header names stays readable for the next open.
    return s + 1 == sectors_.committed().transaction_signature;
  }

  uint32_t AllocSector();
  // The one rule of a sector inside the file that may be handed out, its FAT entries read only
  // when the cheaper tests pass: free in the working and the committed FAT, not the range-lock
  // sector, not held, reached by no chain.
  template <class Working, class Committed>
  bool MayTake(uint32_t s, Working working, Committed committed) const {
    return !sectors_.IsRangeLock(s) && !IsHeld(s) && working() == kFreeSect && committed() == kFreeSect && !Reached(s);
  }
  // The same rule for entries at hand (a scan of a FAT sector), which are then the cheapest test.
  bool MayTake(uint32_t s, uint32_t working, uint32_t committed) const {
    return working == kFreeSect && committed == kFreeSect &&
           MayTake(
               s, [] { return kFreeSect; }, [] { return kFreeSect; });
  }
  bool Allocatable(uint32_t s);
  // A free sector for a new copy of a metadata sector whose old copy lies at near (kNoStream for
  // none): nearest to it in the range of the FAT sector that covers it, when the commit changes
  // that one; else the next one of the commit's run (ChooseRun), where the copies that find no
  // such place go out together; else right after the last one placed, or in any FAT sector the
  // commit changes; else wherever AllocSector finds one.
  uint32_t AllocSectorForMetadata(uint32_t near = kNoStream);
  // Forgets where the last placement stopped: called as a commit starts placing.
  void StartPlacing() {
    zone_ = kNoStream;
    sectors_.changes().SetLastPlaced(kNoStream);
    place_fat_ = 0;
    place_entry_ = 0;
    choosing_ = true;
    run_next_ = run_end_ = kNoStream;
  }
  uint32_t AppendSector();
  // Up to max fresh sectors for stream data, one after the other from the returned first one
  // (*count of them, at least one), linked as one chain that ends there.
  uint32_t AllocDataRun(uint32_t max, uint32_t* count);
  // Frees the stream data sectors first .. first + count - 1 as ReleaseSector frees each (their
  // content cleared once free to take), reading their committed entries a FAT sector at a time.
  void ReleaseDataRun(uint32_t first, uint32_t count);
  uint32_t AllocRun(uint32_t count);
  // clear: what the sector held is overwritten with zeros once it is free to take.
  void ReleaseSector(uint32_t s, bool clear = true);

  // Keeps the DIFAT's zone free of other metadata for the rest of this commit's placing. Called
  // after StartPlacing, before anything is placed; RelocateFat ends it.
  void FindZone();
  void RelocateFat();
  void ReleaseCopy(uint32_t old, bool now = false);
  void SweepStaleCopies();

  // Sectors known to be free (checked again when taken), and how far a scan has listed them.
  const OrderedUnits& free_sectors() const { return free_.known(); }
  void AddFree(uint32_t s) { free_.Add(s); }
  template <class It>
  void AddFree(It first, It last) {
    free_.Add(first, last);
  }
  void ForgetFree() { free_.Forget(); }
  // Free in the committed state, yet not to be written before the next sync (commit_record.h):
  // what the last commit freed, and its record's sector.
  HeldUnits& held() { return held_; }

  // A rollback: nothing is known of free space, nor of what chains reach, any more.
  void Revert() {
    ForgetFree();
    held_.RewindTaking();
    reached_.Clear();
  }
  // What an object learned of free sectors, for the next open of the same file.
  struct Hint {
    FreeSpace::Hint free;
    ReachedUnits::Hint reached;
  };
  Hint TakeHint() { return {free_.TakeHint(), reached_.TakeHint()}; }
  void UseHint(Hint h) {
    free_.UseHint(std::move(h.free));
    reached_.UseHint(std::move(h.reached));
  }

 private:
  SectorFile& sectors_;
  Fat& fat_;
  uint32_t PlaceNear(uint32_t near);
  void ChooseRun();
  uint32_t FromRun();
  uint32_t TakeFromRun(uint32_t count);
  uint32_t PagesSpanned(uint32_t first, uint32_t count) const;
  uint32_t PlaceInChangedFat();
  uint32_t RunInChangedFat(uint32_t count);
  bool TakeForMetadata(uint32_t s);
  uint32_t ZoneRun(uint32_t count);
  bool InZone(uint32_t s) const { return zone_ != kNoStream && s - zone_ < fat_.entries_per_sector(); }
  void TakeRun(uint32_t first, uint32_t count);

  FreeSpace free_;
  HeldUnits held_;
  // Where PlaceInChangedFat goes on: FAT sector index and entry. Placement only moves forward,
  // so a commit that changes many FAT sectors scans each of them once.
  uint32_t place_fat_ = 0, place_entry_ = 0;
  // The run of free sectors a commit's metadata copies take in turn, [run_next_, run_end_), chosen
  // when a copy first needs it (ChooseRun), which choosing_ says is still to come.
  uint32_t run_next_ = kNoStream, run_end_ = kNoStream;
  bool choosing_ = false;
  uint32_t free_scan_ = 0;         // where ChooseRun's look at the known free sectors goes on
  uint32_t last_run_ = kNoStream;  // where the last commit's run began: a place to look first
  uint32_t zone_ = kNoStream;      // first sector of the DIFAT's zone while a commit places (FindZone)
  bool taking_zone_ = false;       // ZoneRun looks into the zone
  // The FAT and the DIFAT lie in the ranges of the first front_ FAT sectors (FindZone): the file
  // keeps them first, and placing them changes only FAT sectors the DIFAT's first part lists.
  bool difat_first_ = false;
  uint32_t front_ = 0;
  bool InFront(uint32_t s) const { return (s >> fat_.entry_shift()) < front_; }
  ReachedUnits reached_;
  std::array<SparseBitmap, 3> chain_sectors_;  // by MetadataChain
};

}  // namespace cfb::internal
