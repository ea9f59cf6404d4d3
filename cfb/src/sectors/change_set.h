// What the transaction changed beyond the sectors' bytes: whether anything changed, the units it
// freed that the committed state still uses, the metadata sectors a commit writes, the FAT
// sectors it changed and the places FAT and DIFAT sectors moved from. Held beside the write set,
// so that each layer records into it downward; the transaction reads it and clears it in one call.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "format.h"

namespace cfb::internal {

class ChangeSet {
 public:
  using FatSectors = std::map<uint32_t, std::vector<uint32_t>>;  // FAT entries by FAT sector index
  using Moves = std::unordered_map<uint32_t, uint32_t>;          // index -> committed place

  // Whether the transaction has changed anything, in the sectors or in what lies over them.
  bool changed() const { return changed_; }
  void MarkChanged() { changed_ = true; }

  // Units the committed state uses that the transaction freed: sectors whose content is cleared
  // once they may be taken again, the FAT's, DIFAT's and mini FAT's old copies (left as they
  // are), and mini sectors.
  void FreedSector(uint32_t s, bool clear) { (clear ? freed_ : freed_quiet_).push_back(s); }
  void FreedMini(uint32_t m) { freed_minis_.push_back(m); }
  const std::vector<uint32_t>& freed_sectors() const { return freed_; }
  const std::vector<uint32_t>& freed_quiet() const { return freed_quiet_; }
  const std::vector<uint32_t>& freed_minis() const { return freed_minis_; }

  // Metadata sectors the commit writes, and the one it placed last.
  void WroteMetadata(uint32_t s) { meta_written_.push_back(s); }
  const std::vector<uint32_t>& metadata_written() const { return meta_written_; }
  uint32_t last_placed() const { return last_meta_; }
  void SetLastPlaced(uint32_t s) { last_meta_ = s; }
  // The sector kept for the commit record while a commit places (kNoStream for none).
  uint32_t reserved() const { return reserved_; }
  void Reserve(uint32_t s) { reserved_ = s; }

  // The FAT sectors the transaction changed.
  const FatSectors& fat_sectors() const { return fat_sectors_; }
  std::vector<uint32_t>* FatSector(uint32_t k) {
    auto it = fat_sectors_.find(k);
    return it == fat_sectors_.end() ? nullptr : &it->second;
  }
  const std::vector<uint32_t>* FatSector(uint32_t k) const {
    auto it = fat_sectors_.find(k);
    return it == fat_sectors_.end() ? nullptr : &it->second;
  }
  std::vector<uint32_t>& AddFatSector(uint32_t k, std::vector<uint32_t> entries) {
    return fat_sectors_.emplace(k, std::move(entries)).first->second;
  }

  // Where a commit moved FAT sector k, or DIFAT sector j, from: the committed copy.
  void MovedFat(uint32_t k, uint32_t from) { fat_moves_.emplace(k, from); }
  void MovedDifat(uint32_t j, uint32_t from) { difat_moves_.emplace(j, from); }
  const Moves& fat_moves() const { return fat_moves_; }
  const Moves& difat_moves() const { return difat_moves_; }

  // The commit has landed: its places are the committed ones, and its record is written.
  void Landed() {
    reserved_ = kNoStream;
    fat_moves_.clear();
    difat_moves_.clear();
  }
  // The transaction is over, committed or rolled back.
  void Clear() {
    Landed();
    changed_ = false;
    freed_.clear();
    freed_quiet_.clear();
    freed_minis_.clear();
    meta_written_.clear();
    last_meta_ = kNoStream;
    fat_sectors_.clear();
  }

 private:
  bool changed_ = false;
  std::vector<uint32_t> freed_, freed_quiet_, freed_minis_;
  std::vector<uint32_t> meta_written_;
  uint32_t last_meta_ = kNoStream;
  uint32_t reserved_ = kNoStream;
  FatSectors fat_sectors_;
  Moves fat_moves_, difat_moves_;
};

}  // namespace cfb::internal
