// The FAT and the DIFAT: where each FAT sector lies (the DIFAT, read whole only when needed), and
// the FAT entries as committed and as the transaction has changed them. A changed FAT sector is
// held by index in the change set until a commit places it (SectorAllocator::RelocateFat).
#pragma once

#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include "sectors/sector_file.h"

namespace cfb::internal {

class Fat {
 public:
  explicit Fat(SectorFile& sectors) : sectors_(sectors) {}

  // From the committed header: the FAT sectors it lists itself, and the size of an entry table.
  void Load();
  uint32_t entries_per_sector() const { return entries_per_sector_; }
  uint32_t entry_shift() const { return entry_shift_; }  // log2 of entries_per_sector(), for the hot paths

  void LoadFullDifat();
  uint32_t SectorLoc(uint32_t k);     // where FAT sector k lies in the transaction
  uint32_t CommittedLoc(uint32_t k);  // where the committed state has it (before a commit moved it)
  uint32_t CommittedNext(uint32_t s);
  uint32_t Next(uint32_t s);
  void SetNext(uint32_t s, uint32_t v);
  // The working entries of FAT sector k at once, what Next gives for each of its sectors:
  // entries_per_sector() of them into out.
  void WorkingEntries(uint32_t k, uint32_t* out);
  // The same of the committed entries, what CommittedNext gives.
  void CommittedEntries(uint32_t k, uint32_t* out);
  // Links sectors first .. first + count - 1 into one chain, in order, the last of them to then:
  // a FAT sector's entries at a time.
  void LinkRun(uint32_t first, uint32_t count, uint32_t then);
  // Marks sectors first .. first + count - 1 free, a FAT sector's entries at a time.
  void FreeRun(uint32_t first, uint32_t count);

  // The FAT sectors the transaction changed (held in the change set), by index.
  const ChangeSet::FatSectors& changed() const { return sectors_.changes().fat_sectors(); }
  const std::vector<uint32_t>* ChangedSector(uint32_t k) const { return sectors_.changes().FatSector(k); }
  bool IsChanged(uint32_t k) const { return ChangedSector(k) != nullptr; }
  // Whether the place of FAT sector k is known without reading the DIFAT.
  bool KnowsLoc(uint32_t k) const { return k < difat_.size() || difat_full_; }
  // FAT sectors whose places are known: those SectorLoc gives without reading the DIFAT.
  size_t known_locs() const { return difat_.size(); }
  const std::vector<uint32_t>& difat_locs() const { return difat_locs_; }
  // Whether some FAT sector of the transaction lies at loc (the DIFAT is read whole for it). The
  // places are indexed on the first call and kept up to date by each move, so that a commit
  // asks about the sectors of the FAT ranges it changes without visiting every FAT sector.
  bool HoldsFatSectorAt(uint32_t loc);
  // How many DIFAT sectors list nfat FAT sectors: those past the header's own slots.
  uint32_t DifatSectorsFor(uint32_t nfat) const;

  // A commit places FAT sector k at p; the committed place is kept until the commit lands.
  // Returns that place when the committed state has the sector, else kNoStream.
  uint32_t PlaceSector(uint32_t k, uint32_t p);
  // A commit moves DIFAT sector j: its committed place is kept, and it gets p (PlaceDifatSector).
  void LeaveDifatSector(uint32_t j);
  void PlaceDifatSector(uint32_t j, uint32_t p);
  // Puts the changed FAT sectors and the DIFAT sectors placed (by index) into the write set and
  // the header, recording each as metadata written.
  void Serialize(const std::set<uint32_t>& placed_difat);

  // A rollback: the committed places of FAT and DIFAT sectors.
  void Revert();
  // What an object learned of the DIFAT, for the next open of the same file.
  struct Hint {
    std::vector<uint32_t> difat, difat_locs;
    bool difat_full = false;
    std::unordered_map<uint32_t, uint32_t> at_loc;  // empty when not indexed
    bool indexed = false;
  };
  Hint TakeHint();
  void UseHint(Hint h);

 private:
  // The transaction's copy of FAT sector k, made from the committed one on first change (the
  // FAT grows to hold k).
  std::vector<uint32_t>& WorkingSector(uint32_t k);
  // Sets each entry s of the run to value(s, end of the run).
  template <class Value>
  void SetRun(uint32_t first, uint32_t count, Value value);

  SectorFile& sectors_;
  std::vector<uint32_t> difat_;       // working location of every FAT sector
  bool difat_full_ = false;           // difat_ holds all of them (not only the header's)
  std::vector<uint32_t> difat_locs_;  // locations of the DIFAT sectors
  // How many FAT sectors lie at each place (more than one only in a damaged file), while indexed_.
  std::unordered_map<uint32_t, uint32_t> at_loc_;
  bool indexed_ = false;
  void Unindex() noexcept {
    at_loc_.clear();
    indexed_ = false;
  }
  void Moved(uint32_t from, uint32_t to) noexcept;
  uint32_t entries_per_sector_ = 128;
  uint32_t entry_shift_ = 7;
};

}  // namespace cfb::internal
