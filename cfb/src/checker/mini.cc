/*
 * Loads the mini FAT and measures the mini stream, then follows mini chains, claiming mini sectors
 * on the way. Both structures are ordinary FAT chains, walked through the FatTable, so their
 * sectors are claimed there, while owner_ holds a second set of claims numbered by mini sector.
 * Load comes first, then a Walk for each mini chain, and CheckLeaks last, because it takes an
 * allocated mini sector still without an owner as leaked.
 */
#include "checker/mini.h"

#include <algorithm>

#include "checker/layout.h"
#include "checker/text.h"

namespace cfb::checker {

void MiniTable::Load(FatTable* fat, const Entries& entries) {
  // The mini FAT goes first because LoadMiniStream compares against its size. The mini stream's
  // start and size sit in the root entry, so entry 0 must be one.
  if (!LoadMiniFat(fat) || entries.Type(0) != kTypeRoot) return;
  LoadMiniStream(fat, entries);
}

bool MiniTable::LoadMiniFat(FatTable* fat) {
  std::vector<uint8_t> buf(geo_.sector_size);
  Chain chain = fat->Walk(geo_.minifat_start, kOwnerMiniFat, "mini FAT");
  minifat_sectors_ = chain.sectors.size();
  // For a broken chain Walk has already reported the break, and the sectors before it prove
  // nothing about the header's count.
  if (chain.complete && chain.sectors.size() != geo_.minifat_count) {
    out_->Problem(Format("header: %u mini FAT sectors claimed, the mini FAT chain holds %zu", geo_.minifat_count,
                         chain.sectors.size()));
  }
  uint32_t per_sector = geo_.per_sector;
  minifat_.assign(chain.sectors.size() * per_sector, kFreeSect);
  for (size_t i = 0; i < chain.sectors.size(); ++i) {
    if (!ReadSector(src_, geo_, chain.sectors[i], buf.data())) return false;
    for (uint32_t j = 0; j < per_sector; ++j) minifat_[i * per_sector + j] = Le32(buf.data() + 4 * j);
  }
  return true;
}

void MiniTable::LoadMiniStream(FatTable* fat, const Entries& entries) {
  uint64_t size = entries.Size(0);
  if (size == 0) {
    if (entries.Start(0) != kEndOfChain) {
      out_->Problem("mini stream: empty, but its first sector is " + SectorName(entries.Start(0)) +
                    " instead of ENDOFCHAIN");
    }
    return;
  }
  Chain stream = fat->Walk(entries.Start(0), kOwnerMiniStream, "mini stream");
  ministream_sectors_ = stream.sectors.size();
  uint64_t needed = (size + geo_.sector_size - 1) >> geo_.shift;
  if (stream.complete && stream.sectors.size() != needed) {
    out_->Problem(Format("mini stream: size %llu needs %llu sectors, its chain holds %zu",
                         static_cast<unsigned long long>(size), static_cast<unsigned long long>(needed),
                         stream.sectors.size()));
  }
  // With 512-byte sectors, a size of 5000 needs (5000 + 511) >> 9 = 10 sectors and declares 79 of
  // the 80 mini sectors they hold. If the chain broke after 4 sectors only 32 are present, and the
  // smaller number wins so that no mini sector counts without a sector behind it.
  uint64_t declared = (size + kMiniSectorSize - 1) / kMiniSectorSize;
  uint64_t present = stream.sectors.size() * static_cast<uint64_t>(geo_.sector_size / kMiniSectorSize);
  mini_sectors_ = static_cast<uint32_t>(std::min(declared, present));
  if (mini_sectors_ > minifat_.size()) {
    out_->Problem(
        Format("mini FAT: covers %zu mini sectors, the mini stream holds %u", minifat_.size(), mini_sectors_));
  }
  owner_.assign(mini_sectors_, kOwnerNone);
}

Chain MiniTable::Walk(uint32_t start, uint32_t owner, const std::string& what) {
  Chain chain;
  uint32_t cur = start;
  uint32_t prev = kNoStream;
  while (cur != kEndOfChain) {
    std::string problem = LinkProblem(prev, cur, owner);
    if (!problem.empty()) {
      out_->Problem(what + problem);
      return chain;
    }
    owner_[cur] = owner;
    chain.sectors.push_back(cur);
    prev = cur;
    cur = minifat_[cur];
  }
  chain.complete = true;
  return chain;
}

// Why the mini chain of owner cannot go on from prev to cur, or empty when it can.
std::string MiniTable::LinkProblem(uint32_t prev, uint32_t cur, uint32_t owner) const {
  std::string where = prev == kNoStream ? ": the first mini sector is " : Format(": mini sector %u links to ", prev);
  if (cur > kMaxRegSect) return where + SectorName(cur);
  // The two range tests guard owner_ here and minifat_ in Walk, whose sizes can differ.
  if (cur >= mini_sectors_) {
    return where + Format("mini sector %u, beyond the mini stream's %u mini sectors", cur, mini_sectors_);
  }
  if (cur >= minifat_.size()) return where + Format("mini sector %u, which the mini FAT does not cover", cur);
  if (owner_[cur] == owner) {
    return Format(": the mini chain loops: mini sector %u links back to mini sector %u", prev, cur);
  }
  if (owner_[cur] != kOwnerNone) {
    return where + Format("mini sector %u, which belongs to ", cur) + OwnerName(owner_[cur], paths_);
  }
  return std::string();
}

void MiniTable::CheckLeaks() {
  std::vector<uint32_t> leaked, past_end;
  for (size_t m = 0; m < minifat_.size(); ++m) {
    if (minifat_[m] == kFreeSect) continue;
    // owner_ has mini_sectors_ slots, so entries past them must be sorted out before it is read.
    // With 128 mini FAT entries over 79 mini sectors, entries 79 to 127 take this branch unless
    // they are free.
    if (m >= mini_sectors_) {
      past_end.push_back(static_cast<uint32_t>(m));
    } else if (owner_[m] == kOwnerNone) {
      leaked.push_back(static_cast<uint32_t>(m));
    }
  }
  if (!leaked.empty()) {
    out_->Problem("mini FAT: " + Subject("mini sector", leaked, "is", "are") + " allocated but on no chain");
  }
  if (!past_end.empty()) {
    bool one = past_end.size() == 1;
    out_->Warning("mini FAT: the " + std::string(one ? "entry" : "entries") + " of " +
                  Subject("mini sector", past_end, "", "") + ", past the end of the mini stream, " +
                  (one ? "is" : "are") + " not FREESECT");
  }
}

}  // namespace cfb::checker
