// The mini side: the mini FAT and the mini stream's container chain, both claimed on the FAT; the
// mini chains of small streams, each mini sector claimed for one stream; and the mini FAT's marks
// that no chain reached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checker/entries.h"
#include "checker/fat.h"
#include "checker/header.h"
#include "checker/owners.h"
#include "checker/reporter.h"
#include "checker/source.h"

namespace cfb::checker {

class MiniTable {
 public:
  MiniTable(Source* src, const Geometry& geo, Reporter* out, const StreamPaths& paths)
      : src_(src), geo_(geo), out_(out), paths_(paths) {}

  // Reads the mini FAT, then claims the mini stream that the root entry names.
  void Load(FatTable* fat, const Entries& entries);
  // Follows a mini chain from start, claiming each mini sector for owner.
  Chain Walk(uint32_t start, uint32_t owner, const std::string& what);
  // Once every stream is walked: mini sectors marked but on no chain, marks past the end.
  void CheckLeaks();

  size_t minifat_sectors() const { return minifat_sectors_; }
  size_t ministream_sectors() const { return ministream_sectors_; }

 private:
  // False on a read error.
  bool LoadMiniFat(FatTable* fat);
  void LoadMiniStream(FatTable* fat, const Entries& entries);
  std::string LinkProblem(uint32_t prev, uint32_t cur, uint32_t owner) const;

  Source* src_;
  const Geometry& geo_;
  Reporter* out_;
  const StreamPaths& paths_;

  std::vector<uint32_t> minifat_;
  std::vector<uint32_t> owner_;  // per mini sector
  uint32_t mini_sectors_ = 0;    // in the mini stream, as far as both its size and its chain go
  size_t minifat_sectors_ = 0, ministream_sectors_ = 0;
};

}  // namespace cfb::checker
