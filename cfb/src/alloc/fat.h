// The FAT and the DIFAT: where each FAT sector lies (the DIFAT, read whole only when needed), and
// the FAT entries as committed and as the transaction has changed them. A changed FAT sector is
// held by index until a commit places it (SectorAllocator::RelocateFat).
#pragma once

#include <cstdint>
#include <map>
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
  uint32_t SectorLoc(uint32_t k);  // where FAT sector k lies in the transaction
  uint32_t CommittedLoc(uint32_t k);  // where the committed state has it (before a commit moved it)
  uint32_t CommittedNext(uint32_t s);
  uint32_t Next(uint32_t s);
  void SetNext(uint32_t s, uint32_t v);

  std::vector<uint32_t> difat;  // working location of every FAT sector
  bool difat_full = false;      // difat holds all of them (not only the header's)
  std::vector<uint32_t> difat_locs;  // locations of the DIFAT sectors
  std::map<uint32_t, std::vector<uint32_t>> dirty;  // changed FAT sectors by index
  std::unordered_map<uint32_t, uint32_t> old_loc;        // FAT sectors moved by a commit
  std::unordered_map<uint32_t, uint32_t> difat_old_loc;  // DIFAT sectors moved by a commit

 private:
  SectorFile& sectors_;
  uint32_t entries_per_sector_ = 128;
  uint32_t entry_shift_ = 7;
};

}  // namespace cfb::internal
