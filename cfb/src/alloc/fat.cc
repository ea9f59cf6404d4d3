// The FAT and the DIFAT: where each FAT sector lies, the committed and the working FAT entries.
#include <algorithm>
#include <cstring>

#include "alloc/fat.h"

#include "error.h"
#include "format.h"

namespace cfb::internal {

// Maps FAT sector indexes to places in the file and serves the FAT entries in two views, committed
// and working. Load takes only the places the header lists; LoadFullDifat walks the DIFAT chain
// when something needs the rest. Working reads look in the change set first and fall back to
// committed bytes, while writes go through WorkingSector, which copies a FAT sector into the
// change set on its first change. A commit gives sectors their places with PlaceSector and
// PlaceDifatSector, and only then can Serialize build the bytes. Revert restores the places from
// the moves recorded in the change set.
void Fat::Load() {
  const Header& h = sectors_.committed();
  entries_per_sector_ = sectors_.sector_size() / 4;
  entry_shift_ = sectors_.shift() - 2;
  difat_.clear();
  difat_.reserve(std::min(h.num_fat_sectors, kHeaderDifatEntries));
  for (uint32_t k = 0; k < std::min(h.num_fat_sectors, kHeaderDifatEntries); ++k) {
    if (h.difat[k] >= sectors_.committed_count()) Corrupt("FAT sector " + std::to_string(k) + " outside the file");
    difat_.push_back(h.difat[k]);
  }
  difat_full_ = h.num_fat_sectors <= kHeaderDifatEntries;
  difat_locs_.clear();
  Unindex();
}

// Collects into locals and moves them into the members at the end, so a failure midway leaves
// difat_ and difat_locs_ as they were.
void Fat::LoadFullDifat() {
  if (difat_full_) return;
  const uint32_t nfat = sectors_.committed().num_fat_sectors;
  // The last word of a DIFAT sector links to the next one: of 128 words in a 512-byte sector, 127
  // list FAT sectors.
  const uint32_t per = entries_per_sector_ - 1;
  std::vector<uint8_t> buf(sectors_.sector_size());
  std::vector<uint32_t> locs;
  std::vector<uint32_t> seen;
  uint32_t loc = sectors_.committed().first_difat_sector;
  std::vector<uint32_t> entries(difat_.begin(), difat_.end());
  while (entries.size() < nfat) {
    if (loc >= sectors_.committed_count()) Corrupt("DIFAT chain ends before all FAT sectors are listed");
    // A chain without repeats can't have more sectors than the file, so this bounds the walk
    // however many FAT sectors the header claims. Shorter loops are found by the sort below.
    if (locs.size() >= sectors_.committed_count()) Corrupt("DIFAT chain loops");
    locs.push_back(loc);
    sectors_.ReadCommitted(loc, buf.data());
    for (uint32_t i = 0; i < per && entries.size() < nfat; ++i) {
      uint32_t f = Load32(buf.data() + 4 * i);
      if (f >= sectors_.committed_count())
        Corrupt("FAT sector " + std::to_string(entries.size()) + " outside the file");
      entries.push_back(f);
    }
    loc = Load32(buf.data() + 4 * per);
  }
  seen = locs;
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) Corrupt("DIFAT chain loops");
  // Keep what the transaction appended (pending FAT sectors) after the committed ones.
  for (size_t k = sectors_.committed().num_fat_sectors; k < difat_.size(); ++k) entries.push_back(difat_[k]);
  for (size_t k = 0; k < std::min<size_t>(difat_.size(), nfat); ++k) entries[k] = difat_[k];
  difat_ = std::move(entries);
  difat_locs_ = std::move(locs);
  difat_full_ = true;
  Unindex();
}

bool Fat::HoldsFatSectorAt(uint32_t loc) {
  if (!indexed_) {
    LoadFullDifat();
    at_loc_.clear();
    at_loc_.reserve(difat_.size());
    // kFreeSect stands for a FAT sector that has no place yet, so it is not counted.
    for (uint32_t p : difat_)
      if (p != kFreeSect) ++at_loc_[p];
    indexed_ = true;
  }
  return at_loc_.count(loc) != 0;
}

// FAT sector moved from one place to another (kFreeSect: none), in the index when there is one.
// Never fails: out of memory, the index goes, and the next question builds it again.
void Fat::Moved(uint32_t from, uint32_t to) noexcept {
  if (!indexed_ || from == to) return;
  if (from != kFreeSect) {
    auto it = at_loc_.find(from);
    // An entry must go when its count reaches zero, because HoldsFatSectorAt tests only for
    // presence. With two FAT sectors at one place, moving one leaves a count of 1 and the place
    // still held.
    if (it != at_loc_.end() && --it->second == 0) at_loc_.erase(it);
  }
  try {
    if (to != kFreeSect) ++at_loc_[to];
  } catch (...) {
    Unindex();
  }
}

uint32_t Fat::SectorLoc(uint32_t k) {
  if (k >= difat_.size()) LoadFullDifat();
  if (k >= difat_.size()) Corrupt("FAT index out of range");
  return difat_[k];
}

uint32_t Fat::CommittedLoc(uint32_t k) {
  const ChangeSet::Moves& moves = sectors_.changes().fat_moves();
  // The change set keeps the committed place of each moved FAT sector; one without a move still
  // lies where SectorLoc says.
  auto old = moves.find(k);
  return old != moves.end() ? old->second : SectorLoc(k);
}

uint32_t Fat::CommittedNext(uint32_t s) {
  // With an entry shift of 7, sector 300 belongs to FAT sector 2 (300 >> 7), entry 44 (300 & 127).
  uint32_t k = s >> entry_shift_;
  // Past the committed end of the file nothing is in use, whatever another writer left there.
  if (k >= sectors_.committed().num_fat_sectors || s >= sectors_.committed_count()) return kFreeSect;
  return Load32(sectors_.Committed(CommittedLoc(k)) + 4 * (s & (entries_per_sector_ - 1)));
}

uint32_t Fat::Next(uint32_t s) {
  uint32_t k = s >> entry_shift_;
  if (const std::vector<uint32_t>* entries = ChangedSector(k)) return (*entries)[s & (entries_per_sector_ - 1)];
  return CommittedNext(s);
}

void Fat::WorkingEntries(uint32_t k, uint32_t* out) {
  if (const std::vector<uint32_t>* entries = ChangedSector(k)) {
    std::copy(entries->begin(), entries->end(), out);
    return;
  }
  CommittedEntries(k, out);
}

void Fat::CommittedEntries(uint32_t k, uint32_t* out) {
  // Entries for sectors past the committed end keep this value, which matches what CommittedNext
  // returns for them.
  std::fill(out, out + entries_per_sector_, kFreeSect);
  if (k >= sectors_.committed().num_fat_sectors) return;
  const uint8_t* bytes = sectors_.Committed(CommittedLoc(k));
  const uint64_t base = uint64_t(k) * entries_per_sector_;
  for (uint32_t i = 0; i < entries_per_sector_ && base + i < sectors_.committed_count(); ++i)
    out[i] = Load32(bytes + 4 * i);
}

void Fat::SetNext(uint32_t s, uint32_t v) {
  WorkingSector(s >> entry_shift_)[s & (entries_per_sector_ - 1)] = v;
  sectors_.MarkChanged();
}

void Fat::LinkRun(uint32_t first, uint32_t count, uint32_t then) {
  // For first 10 and count 3 this sets 10 to 11, 11 to 12, and 12 to then.
  SetRun(first, count, [&](uint64_t s, uint64_t end) { return s + 1 < end ? uint32_t(s + 1) : then; });
}

void Fat::FreeRun(uint32_t first, uint32_t count) {
  SetRun(first, count, [](uint64_t, uint64_t) { return kFreeSect; });
}

template <class Value>
void Fat::SetRun(uint32_t first, uint32_t count, Value value) {
  if (count == 0) return;
  // Kept in 64 bits so that a run ending at the top of the 32-bit range does not wrap.
  const uint64_t end = uint64_t(first) + count;
  for (uint64_t s = first; s < end;) {
    std::vector<uint32_t>& entries = WorkingSector(uint32_t(s >> entry_shift_));
    // Stops at the FAT sector's boundary or the end of the run. With a shift of 7, sectors 100 to
    // 299 are set in pieces ending at 128, 256 and 300.
    const uint64_t stop = std::min<uint64_t>(end, ((s >> entry_shift_) + 1) << entry_shift_);
    for (; s < stop; ++s) entries[s & (entries_per_sector_ - 1)] = value(s, end);
  }
  sectors_.MarkChanged();
}

std::vector<uint32_t>& Fat::WorkingSector(uint32_t k) {
  ChangeSet& changes = sectors_.changes();
  std::vector<uint32_t>* sector = changes.FatSector(k);
  if (sector == nullptr) {
    std::vector<uint32_t> entries(entries_per_sector_, kFreeSect);
    if (k < sectors_.committed().num_fat_sectors) {
      uint8_t buf[kMaxSectorSize];
      sectors_.ReadCommitted(SectorLoc(k), buf);
      for (uint32_t i = 0;
           i < entries_per_sector_ && uint64_t(k) * entries_per_sector_ + i < sectors_.committed_count(); ++i)
        entries[i] = Load32(buf + 4 * i);
    }
    if (k >= sectors_.header().num_fat_sectors) {
      // The FAT grows; the new FAT sectors get their places at commit.
      LoadFullDifat();
      // difat_ and the header's count grow together, so that each index below the count has a
      // slot. Skipped FAT sectors are added as all free: going from a count of 3 to k = 5 adds 3
      // and 4 here, and 5 after the loop.
      while (sectors_.header().num_fat_sectors <= k) {
        difat_.push_back(kFreeSect);
        ++sectors_.header().num_fat_sectors;
        if (sectors_.header().num_fat_sectors - 1 != k)
          changes.AddFatSector(sectors_.header().num_fat_sectors - 1,
                               std::vector<uint32_t>(entries_per_sector_, kFreeSect));
      }
    }
    sector = &changes.AddFatSector(k, std::move(entries));
  }
  return *sector;
}

uint32_t Fat::DifatSectorsFor(uint32_t nfat) const {
  const uint32_t per = entries_per_sector_ - 1;  // the last entry links the next
  // Rounds up: with 127 entries per DIFAT sector, 128 FAT sectors past the header's slots need
  // (128 + 126) / 127 = 2.
  return nfat > kHeaderDifatEntries ? (nfat - kHeaderDifatEntries + per - 1) / per : 0;
}

uint32_t Fat::PlaceSector(uint32_t k, uint32_t p) {
  uint32_t old = kNoStream;
  if (k < sectors_.committed().num_fat_sectors) {
    // Indexes difat_ directly, without loading the DIFAT, so the slot for k must already be there.
    old = difat_[k];
    sectors_.changes().MovedFat(k, old);
  }
  // Has to come before the assignment, since the index needs the old place to take it out.
  Moved(difat_[k], p);
  difat_[k] = p;
  return old;
}

// Must run before PlaceDifatSector overwrites difat_locs_[j], or the committed place is lost to a
// rollback.
void Fat::LeaveDifatSector(uint32_t j) { sectors_.changes().MovedDifat(j, difat_locs_[j]); }

void Fat::PlaceDifatSector(uint32_t j, uint32_t p) {
  if (j < difat_locs_.size()) {
    difat_locs_[j] = p;
  } else {
    // Appends whatever j is, so new DIFAT sectors have to be placed in ascending index order.
    difat_locs_.push_back(p);
  }
}

void Fat::Serialize(const std::set<uint32_t>& placed_difat) {
  const uint32_t per = entries_per_sector_ - 1;
  Header& header = sectors_.header();
  const uint32_t nfat = header.num_fat_sectors;
  const uint32_t need = DifatSectorsFor(nfat);
  header.num_difat_sectors = need;
  header.first_difat_sector = need ? difat_locs_[0] : kEndOfChain;
  for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) header.difat[i] = i < nfat ? difat_[i] : kFreeSect;
  ChangeSet& changes = sectors_.changes();
  // The changed FAT sectors need their final places by now: difat_[k] is the key their bytes are
  // filed under in the write set.
  for (const auto& [k, entries] : changes.fat_sectors()) {
    std::vector<uint8_t> bytes(sectors_.sector_size());
    for (uint32_t i = 0; i < entries_per_sector_; ++i) Store32(bytes.data() + 4 * i, entries[i]);
    sectors_.dirty()[difat_[k]] = std::move(bytes);
    changes.WroteMetadata(difat_[k]);
  }
  for (uint32_t j : placed_difat) {
    std::vector<uint8_t> bytes(sectors_.sector_size());
    for (uint32_t i = 0; i < per; ++i) {
      // DIFAT sector j continues where the header's slots and the j sectors before it stop; with
      // per = 127, sector 1 starts at kHeaderDifatEntries + 127.
      uint64_t k = kHeaderDifatEntries + uint64_t(j) * per + i;
      Store32(bytes.data() + 4 * i, k < nfat ? difat_[k] : kFreeSect);
    }
    // Links are rewritten only in the sectors in placed_difat, so when a DIFAT sector moves, the
    // one before it must be in the set too.
    Store32(bytes.data() + 4 * per, j + 1 < need ? difat_locs_[j + 1] : kEndOfChain);
    sectors_.dirty()[difat_locs_[j]] = std::move(bytes);
    changes.WroteMetadata(difat_locs_[j]);
  }
}

// The places the change set says FAT and DIFAT sectors moved from, and no FAT sector the
// transaction added. The changed FAT entries go with the change set.
void Fat::Revert() {
  // Needs the recorded moves, so it has to run before the change set is emptied.
  const ChangeSet& changes = sectors_.changes();
  for (const auto& [k, old] : changes.fat_moves()) {
    Moved(difat_[k], old);
    difat_[k] = old;
  }
  for (const auto& [j, old] : changes.difat_moves()) difat_locs_[j] = old;
  const Header& committed = sectors_.committed();
  for (size_t k = committed.num_fat_sectors; k < difat_.size(); ++k) Moved(difat_[k], kFreeSect);
  // difat_ may hold only the header's part of the list; resizing without this test would pad it
  // with zeros that look like places.
  if (difat_.size() > committed.num_fat_sectors) difat_.resize(committed.num_fat_sectors);
  if (difat_full_ && difat_locs_.size() > committed.num_difat_sectors) difat_locs_.resize(committed.num_difat_sectors);
}

// The index goes with the hint: this object is done with it.
Fat::Hint Fat::TakeHint() {
  Hint h{difat_, difat_locs_, difat_full_, std::move(at_loc_), indexed_};
  // The map was moved out, so leaving indexed_ set would make HoldsFatSectorAt answer from a map
  // that no longer holds the places.
  Unindex();
  return h;
}

// A hint of the whole DIFAT of this committed state replaces what Load read of it.
void Fat::UseHint(Hint h) {
  // A partial hint, or one whose count differs from the committed header's, is dropped and what
  // Load read stays in force.
  if (!h.difat_full || h.difat.size() != sectors_.committed().num_fat_sectors) return;
  difat_ = std::move(h.difat);
  difat_locs_ = std::move(h.difat_locs);
  difat_full_ = true;
  at_loc_ = std::move(h.at_loc);
  indexed_ = h.indexed;
}

}  // namespace cfb::internal
