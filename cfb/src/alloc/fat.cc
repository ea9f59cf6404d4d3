// The FAT and the DIFAT: where each FAT sector lies, the committed and the working FAT entries.
#include <algorithm>
#include <cstring>

#include "alloc/fat.h"

#include "error.h"
#include "format.h"

namespace cfb::internal {

// Takes only the FAT sector places that the header lists itself, each checked against the
// committed sector count. When there are more than kHeaderDifatEntries, difat_full stays false and
// LoadFullDifat reads the rest on first need.
void Fat::Load() {
  const Header& h = sectors_.committed();
  entries_per_sector_ = sectors_.sector_size() / 4;
  // An entry takes 4 bytes, hence the 2: a sector of 512 bytes has shift 9, which gives 7, the
  // log2 of its 128 entries.
  entry_shift_ = sectors_.shift() - 2;
  difat.clear();
  for (uint32_t k = 0; k < std::min(h.num_fat_sectors, kHeaderDifatEntries); ++k) {
    if (h.difat[k] >= sectors_.committed_count()) Corrupt("FAT sector " + std::to_string(k) + " outside the file");
    difat.push_back(h.difat[k]);
  }
  difat_full = h.num_fat_sectors <= kHeaderDifatEntries;
  difat_locs.clear();
}

void Fat::LoadFullDifat() {
  if (difat_full) return;
  const uint32_t nfat = sectors_.committed().num_fat_sectors;
  const uint32_t per = entries_per_sector_ - 1;
  std::vector<uint8_t> buf(sectors_.sector_size());
  std::vector<uint32_t> locs;
  std::vector<uint32_t> seen;
  uint32_t loc = sectors_.committed().first_difat_sector;
  std::vector<uint32_t> entries(difat.begin(), difat.end());
  while (entries.size() < nfat) {
    if (loc >= sectors_.committed_count()) Corrupt("DIFAT chain ends before all FAT sectors are listed");
    // No chain can hold more sectors than the file, so this bound ends a looping walk. A repeat
    // that stays under it is found by the sort after the loop.
    if (locs.size() >= sectors_.committed_count()) Corrupt("DIFAT chain loops");
    locs.push_back(loc);
    sectors_.ReadCommitted(loc, buf.data());
    for (uint32_t i = 0; i < per && entries.size() < nfat; ++i) {
      uint32_t f = Load32(buf.data() + 4 * i);
      if (f >= sectors_.committed_count()) Corrupt("FAT sector " + std::to_string(entries.size()) + " outside the file");
      entries.push_back(f);
    }
    loc = Load32(buf.data() + 4 * per);
  }
  seen = locs;
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) Corrupt("DIFAT chain loops");
  // Keep what the transaction appended (pending FAT sectors) after the committed ones.
  for (size_t k = sectors_.committed().num_fat_sectors; k < difat.size(); ++k) entries.push_back(difat[k]);
  // Working places win over those just read.
  for (size_t k = 0; k < std::min<size_t>(difat.size(), nfat); ++k) entries[k] = difat[k];
  // The members change only here, once the whole chain has passed its checks, so a corrupt chain
  // leaves them as they were.
  difat = std::move(entries);
  difat_locs = std::move(locs);
  difat_full = true;
}

uint32_t Fat::SectorLoc(uint32_t k) {
  if (k >= difat.size()) LoadFullDifat();
  if (k >= difat.size()) Corrupt("FAT index out of range");
  return difat[k];
}

// Where a commit has moved FAT sector k, old_loc keeps the place it had before, while difat
// already names the new one.
uint32_t Fat::CommittedLoc(uint32_t k) {
  auto old = old_loc.find(k);
  return old != old_loc.end() ? old->second : SectorLoc(k);
}

uint32_t Fat::CommittedNext(uint32_t s) {
  // With 128 entries per sector, s = 300 gives FAT sector 2 and entry 44.
  uint32_t k = s >> entry_shift_;
  // Past the committed end of the file nothing is in use, whatever another writer left there.
  if (k >= sectors_.committed().num_fat_sectors || s >= sectors_.committed_count()) return kFreeSect;
  return Load32(sectors_.Committed(CommittedLoc(k)) + 4 * (s & (entries_per_sector_ - 1)));
}

uint32_t Fat::Next(uint32_t s) {
  uint32_t k = s >> entry_shift_;
  auto it = dirty.find(k);
  if (it != dirty.end()) return it->second[s & (entries_per_sector_ - 1)];
  return CommittedNext(s);
}

// The first change to a FAT sector copies its committed entries into dirty; later changes and Next
// then use that copy.
void Fat::SetNext(uint32_t s, uint32_t v) {
  uint32_t k = s >> entry_shift_;
  auto it = dirty.find(k);
  if (it == dirty.end()) {
    std::vector<uint32_t> entries(entries_per_sector_, kFreeSect);
    if (k < sectors_.committed().num_fat_sectors) {
      uint8_t buf[kMaxSectorSize];
      sectors_.ReadCommitted(SectorLoc(k), buf);
      // Entries past the committed end keep kFreeSect: with 128 per sector and 300 committed
      // sectors, FAT sector 2 loads entries 0 to 43 only.
      for (uint32_t i = 0; i < entries_per_sector_ && uint64_t(k) * entries_per_sector_ + i < sectors_.committed_count(); ++i)
        entries[i] = Load32(buf + 4 * i);
    }
    if (k >= sectors_.header().num_fat_sectors) {
      // The FAT grows; the new FAT sectors get their places at commit.
      LoadFullDifat();
      while (sectors_.header().num_fat_sectors <= k) {
        difat.push_back(kFreeSect);
        ++sectors_.header().num_fat_sectors;
        // Growth may skip indexes, and each skipped one needs an all-free table too: from 2 FAT
        // sectors to k = 4, tables 2 and 3 are made here and table 4 below.
        if (sectors_.header().num_fat_sectors - 1 != k) dirty.emplace(sectors_.header().num_fat_sectors - 1,
                                                                 std::vector<uint32_t>(entries_per_sector_, kFreeSect));
      }
    }
    it = dirty.emplace(k, std::move(entries)).first;
  }
  it->second[s & (entries_per_sector_ - 1)] = v;
  sectors_.MarkChanged();
}

}  // namespace cfb::internal
