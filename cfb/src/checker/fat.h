// The FAT side: the DIFAT chain and the FAT sectors it lists, loaded and claimed; the FAT chains
// walked from their starts, each sector claimed for one owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checker/header.h"
#include "checker/owners.h"
#include "checker/reporter.h"
#include "checker/source.h"

namespace cfb::checker {

class FatTable {
 public:
  FatTable(Source* src, const Geometry& geo, Reporter* out, const StreamPaths& paths)
      : src_(src), geo_(geo), out_(out), paths_(paths) {}

  // Walks the DIFAT chain from the header, then reads every FAT sector it lists.
  void Load();
  // The FAT's marks of the FAT and DIFAT sectors themselves.
  void CheckMarks();
  // Follows a FAT chain from start, claiming each sector for owner; what names the chain in
  // problems. A second claim, a loop or an id out of range ends the walk with a problem.
  Chain Walk(uint32_t start, uint32_t owner, const std::string& what);

  // Why id cannot be a sector of this file, or empty when it can.
  std::string BadId(uint32_t id) const;

  const std::vector<uint32_t>& entries() const { return fat_; }  // every FAT entry read
  const Owners& owners() const { return owners_; }
  size_t fat_sectors() const { return fat_sectors_.size(); }
  size_t difat_sectors() const { return difat_sectors_.size(); }

 private:
  // False on a read error.
  bool WalkDifat(std::vector<uint8_t>* buf);
  // Why the DIFAT chain cannot go on to cur after n sectors, or empty when it can.
  std::string DifatLinkProblem(uint64_t n, uint32_t prev, uint32_t cur) const;
  bool ReadDifatSector(uint32_t id, std::vector<uint8_t>* buf, uint32_t* next);
  void CheckDifatEnd(uint32_t prev, uint32_t cur);
  // How many FAT sectors the DIFAT lists for the header's count; notes the entries past them.
  size_t CountFatSectors();
  bool LoadFatSectors(size_t count, std::vector<uint8_t>* buf);
  std::string LinkProblem(uint32_t prev, uint32_t cur, uint32_t owner) const;
  void CheckMark(const std::vector<uint32_t>& ids, uint32_t mark, const char* what, const char* name);

  Source* src_;
  const Geometry& geo_;
  Reporter* out_;
  const StreamPaths& paths_;

  Owners owners_;                // per sector
  std::vector<uint32_t> difat_;  // every DIFAT entry: the header's, then each DIFAT sector's
  std::vector<uint32_t> difat_sectors_, fat_sectors_;
  std::vector<uint32_t> fat_;
};

}  // namespace cfb::checker
