// Sector allocation: a sector is taken only when it is free in the committed FAT and in the working
// one, reached by no chain and not held; the places of metadata, and the moves of FAT and DIFAT
// sectors a commit makes.
#include <algorithm>
#include <cstring>
#include <set>

#include "alloc/sector_allocator.h"

#include "error.h"

namespace cfb::internal {

// For metadata placed by a commit: a free sector whose own FAT entry lies in a FAT sector the
// commit rewrites anyway, so that placing it does not make yet another FAT sector move.
uint32_t SectorAllocator::AllocSectorForMetadata(uint32_t near) {
  uint32_t s = near != kNoStream ? PlaceNear(near) : kNoStream;
  if (s == kNoStream) s = FromRun();
  // Right after the last one placed, when that is free: adjacent sectors go out in one write.
  ChangeSet& changes = sectors_.changes();
  const uint32_t last = changes.last_placed();
  if (s == kNoStream && last != kNoStream && fat_.IsChanged((last + 1) >> fat_.entry_shift()) &&
      TakeForMetadata(last + 1))
    s = last + 1;
  if (s == kNoStream) s = PlaceInChangedFat();
  if (s == kNoStream) s = AllocSector();
  changes.SetLastPlaced(s);
  return s;
}

// The 4 KiB pages that count sectors from first on lie in: what a sync pays for.
uint32_t SectorAllocator::PagesSpanned(uint32_t first, uint32_t count) const {
  const uint32_t shift = sectors_.shift() < 12 ? 12 - sectors_.shift() : 0;  // log2 of sectors a page
  // Sector s lies at byte (s + 1) << sector shift: the header comes first.
  return uint32_t(((uint64_t(first) + count) >> shift) - ((uint64_t(first) + 1) >> shift) + 1);
}

// The commit's run: free sectors in a row in the range of one FAT sector, for the copies that
// find no free sector beside their old ones: the FAT sectors that change (those changing now and
// the run's own), the DIFAT when it moves, the commit record. They go out in one write, over as
// few 4 KiB pages as a run of that length can take. Looked for in the ranges of the FAT sectors
// the commit changes anyway, then in the range of the last run (the copies there are freed as
// they are replaced, so the runs take each other's places), then among the known free sectors,
// a few hundred a commit, going round from the lowest. Never past the end of the file: with
// none, the copies go one by one as before, and the file does not grow for a run.
void SectorAllocator::ChooseRun() {
  if (!choosing_) return;
  choosing_ = false;
  run_next_ = run_end_ = kNoStream;
  const uint32_t copies = uint32_t(fat_.changed().size()) + 2;
  const uint32_t per = fat_.entries_per_sector(), shift = fat_.entry_shift();
  const uint32_t need = fat_.DifatSectorsFor(sectors_.header().num_fat_sectors);
  const uint32_t difat = need != 0 && need * 3 <= per ? need : 0;  // else it is not placed as a run
  bool difat_moves = false;
  for (const auto& [k, entries] : fat_.changed()) difat_moves = difat_moves || k >= kHeaderDifatEntries;
  // Without the DIFAT, which then goes to its zone as before, over pages of its own.
  auto want = [&](uint32_t k, bool with_difat) {
    return copies + (with_difat ? difat : 0) + (fat_.IsChanged(k) ? 0 : 1);
  };
  const uint32_t per_page = sectors_.shift() < 12 ? 1u << (12 - sectors_.shift()) : 1;
  const uint32_t difat_pages = difat ? (difat + per_page - 1) / per_page + 1 : 0;
  uint32_t best = kNoStream, best_want = 0, best_cost = UINT32_MAX;
  bool best_with_difat = false, done = false;
  // The starts in free sectors [first, end) whose run stays in one FAT sector's range.
  auto consider = [&](uint64_t first, uint64_t end) {
    for (uint64_t a = first; a < end && !done; ++a) {
      const uint32_t k = uint32_t(a >> shift);
      const bool moves = difat != 0 && (difat_moves || k >= kHeaderDifatEntries);
      for (const bool with_difat : {true, false}) {
        if (with_difat && !moves) continue;
        if (!with_difat && moves && InZone(uint32_t(a))) continue;  // the zone stays the DIFAT's
        const uint32_t n = want(k, with_difat);
        if (a + n > end || ((a + n - 1) >> shift) != k || n > per / 2) continue;
        const uint32_t cost = PagesSpanned(uint32_t(a), n) + (moves && !with_difat ? difat_pages : 0);
        if (cost < best_cost) {
          best = uint32_t(a);
          best_want = n;
          best_cost = cost;
          best_with_difat = with_difat;
          // No run of its length takes fewer pages: the search is over.
          done = with_difat == moves && cost == (n + per_page - 1) / per_page;
        }
      }
    }
  };
  // Free sectors in a row, each checked whole only where the cheap test passes and the row can
  // hold the smallest run: a range's FAT entries (those at hand for a changed FAT sector), or ids
  // in a row among the known free sectors.
  auto verify = [&](uint64_t first, uint64_t end) {
    if (end - first < copies || done) return;
    for (uint64_t s = first, from = first; s <= end; ++s) {
      if (s < end && Allocatable(uint32_t(s))) continue;
      if (s - from >= copies) consider(from, s);
      from = s + 1;
    }
  };
  uint32_t range[kMaxSectorSize / 4];  // the FAT entries of the range scanned
  auto scan_range = [&](uint32_t k) {
    fat_.WorkingEntries(k, range);
    const uint64_t base = uint64_t(k) * per, end = std::min<uint64_t>(base + per, sectors_.count());
    for (uint64_t s = base, first = base; s <= end; ++s) {
      if (s < end && range[s - base] == kFreeSect) continue;
      verify(first, s);
      first = s + 1;
    }
  };
  taking_zone_ = true;  // the DIFAT goes with the run, and no zone is kept for it
  for (const auto& [k, entries] : fat_.changed()) scan_range(k);
  // The last run holds the record of the commit before, whose header names it: also in an object
  // that did not place that run.
  const uint32_t record = sectors_.committed().transaction_signature;
  const uint32_t last_run = last_run_ != kNoStream ? last_run_ : record != 0 ? record - 1 : kNoStream;
  if (best == kNoStream && last_run < sectors_.count()) scan_range(last_run >> shift);
  if (best == kNoStream && !free_.known().empty()) {
    // A few hundred known free sectors a commit, from where the last search stopped (once
    // round), so that no commit walks them all.
    const OrderedUnits& known = free_.known();
    uint32_t start = 0;
    if (!known.Next(free_scan_, &start)) known.Next(0, &start);
    uint64_t first = start, end = first;
    uint32_t looked = 0;
    free_scan_ = 0;  // unless the look stops before the last one: a row does not go on past it
    known.ForEachFrom(start, [&](uint32_t u) {
      if (looked == 256 || done) {
        free_scan_ = u;
        return false;
      }
      ++looked;
      if (u == end) {
        ++end;
      } else {
        verify(first, end);
        first = u;
        end = first + 1;
      }
      return true;
    });
    verify(first, end);
  }
  taking_zone_ = false;
  if (best == kNoStream) return;
  if (best_with_difat) zone_ = kNoStream;
  run_next_ = best;
  run_end_ = best + best_want;
  last_run_ = best;
}

// The next free sector of the commit's run, taken; kNoStream once the run is used up.
uint32_t SectorAllocator::FromRun() {
  ChooseRun();
  while (run_next_ < run_end_) {
    const uint32_t s = run_next_++;
    if (TakeForMetadata(s)) return s;
  }
  return kNoStream;
}

// The next count sectors of the run, taken as one, when they are all free; else kNoStream.
uint32_t SectorAllocator::TakeFromRun(uint32_t count) {
  if (run_next_ >= run_end_ || run_end_ - run_next_ < count) return kNoStream;
  for (uint32_t i = 0; i < count; ++i)
    if (!Allocatable(run_next_ + i)) return kNoStream;
  const uint32_t first = run_next_;
  TakeRun(first, count);
  run_next_ += count;
  sectors_.changes().SetLastPlaced(first + count - 1);
  return first;
}

// Takes s for metadata when it can take new content.
bool SectorAllocator::TakeForMetadata(uint32_t s) {
  if (!Allocatable(s)) return false;
  free_.Remove(s);
  fat_.SetNext(s, kEndOfChain);
  return true;
}

// The free sector nearest to near among those the FAT sector covering near describes, when the
// commit changes that FAT sector.
uint32_t SectorAllocator::PlaceNear(uint32_t near) {
  const std::vector<uint32_t>* changed = fat_.ChangedSector(near >> fat_.entry_shift());
  if (changed == nullptr) return kNoStream;
  const std::vector<uint32_t>& entries = *changed;
  const uint32_t mask = fat_.entries_per_sector() - 1, base = near & ~mask, at = near & mask;
  for (uint32_t d = 1; d <= mask; ++d) {
    for (uint32_t i : {at + d, at - d}) {  // at - d wraps past the range when d > at
      if (i <= mask && entries[i] == kFreeSect && TakeForMetadata(base + i)) return base + i;
    }
  }
  return kNoStream;
}

// count free sectors in a row, in the range of one FAT sector the commit changes; kNoStream when
// there are none. Looks at each changed FAT sector once.
uint32_t SectorAllocator::RunInChangedFat(uint32_t count) {
  const uint32_t per = fat_.entries_per_sector();
  if (count > per) return kNoStream;
  for (const auto& [k, entries] : fat_.changed()) {
    const uint64_t base = uint64_t(k) * per;
    uint32_t length = 0;
    for (uint32_t i = 0; i < per && base + i < sectors_.count(); ++i) {
      length = entries[i] == kFreeSect && Allocatable(uint32_t(base + i)) ? length + 1 : 0;
      if (length < count) continue;
      const uint32_t first = uint32_t(base + i + 1 - count);
      TakeRun(first, count);
      sectors_.changes().SetLastPlaced(first + count - 1);
      return first;
    }
  }
  return kNoStream;
}

// Takes the count sectors from first on, each checked Allocatable, as one run.
void SectorAllocator::TakeRun(uint32_t first, uint32_t count) {
  for (uint32_t j = 0; j < count; ++j) {
    free_.Remove(first + j);
    fat_.SetNext(first + j, kEndOfChain);
  }
}

// A free sector in a FAT sector the commit changes, from where the last search stopped.
uint32_t SectorAllocator::PlaceInChangedFat() {
  const uint32_t per = fat_.entries_per_sector();
  const ChangeSet::FatSectors& changed = fat_.changed();
  for (auto it = changed.lower_bound(place_fat_); it != changed.end(); ++it) {
    if (it->first != place_fat_) place_entry_ = 0;
    place_fat_ = it->first;
    const uint64_t base = uint64_t(it->first) * per;
    for (; place_entry_ < per && base + place_entry_ < sectors_.count(); ++place_entry_) {
      const uint32_t s = uint32_t(base + place_entry_);
      if (it->second[place_entry_] == kFreeSect && TakeForMetadata(s)) {
        ++place_entry_;
        return s;
      }
    }
    place_entry_ = per;
  }
  return kNoStream;
}

// Free in the committed state and in the transaction's, and inside the file: a sector that can
// take new content without touching the last commit.
bool SectorAllocator::Allocatable(uint32_t s) {
  if (InZone(s) && !taking_zone_) return false;
  return s < sectors_.count() && MayTake(
                                     s, [&] { return fat_.Next(s); }, [&] { return fat_.CommittedNext(s); });
}

uint32_t SectorAllocator::AllocSector() {
  uint32_t s = kNoStream;
  // Once takeable, the copy the last commit freed comes first: a large record rewritten goes
  // where its last copy was, and the file does not grow by a third copy.
  if (held_.takeable() && held_.TakeNext([&](uint32_t u) { return Allocatable(u); }, &s)) {
    fat_.SetNext(s, kEndOfChain);
    return s;
  }
  // Those in the DIFAT's zone are kept for it, and still free.
  if (free_.TakeKnown([&](uint32_t u) { return InZone(u); }, [&](uint32_t u) { return Allocatable(u); }, &s)) {
    fat_.SetNext(s, kEndOfChain);
    return s;
  }
  uint8_t buf[kMaxSectorSize];
  s = free_.cursor();
  while (s < sectors_.count()) {
    uint32_t k = s >> fat_.entry_shift();
    uint32_t end = std::min<uint32_t>((k + 1) * fat_.entries_per_sector(), sectors_.count());
    const std::vector<uint32_t>* changed = fat_.ChangedSector(k);
    bool committed_fat = k < sectors_.committed().num_fat_sectors;
    if (committed_fat) {
      sectors_.ReadCommitted(fat_.CommittedLoc(k), buf);
    }
    for (; s < end; ++s) {
      uint32_t i = s & (fat_.entries_per_sector() - 1);
      uint32_t committed = committed_fat && s < sectors_.committed_count() ? Load32(buf + 4 * i) : kFreeSect;
      uint32_t working = changed ? (*changed)[i] : committed;
      if (MayTake(s, working, committed) && !InZone(s)) {
        free_.ScannedTo(s + 1);
        fat_.SetNext(s, kEndOfChain);
        return s;
      }
    }
  }
  return AppendSector();
}

uint32_t SectorAllocator::AppendSector() {
  uint32_t s = sectors_.count();
  if (sectors_.IsRangeLock(s)) ++s;
  if (s >= kMaxRegSect) Throw(Code::kNoSpace, "the file has reached the format's sector limit");
  if (sectors_.committed().major_version == 3 && sectors_.Offset(s) + sectors_.sector_size() > kMaxV3FileSize)
    Throw(Code::kNoSpace, "a version 3 file cannot grow past 2 GB");
  sectors_.SetCount(s + 1);
  free_.ScannedTo(sectors_.count());
  fat_.SetNext(s, kEndOfChain);
  return s;
}

// count consecutive free sectors for metadata that is rewritten whole on every commit (the DIFAT),
// so that it goes out in one write: the first such run among the known free sectors, else new
// sectors at the end of the file when nothing past the known ones is free. kNoStream when neither.
uint32_t SectorAllocator::AllocRun(uint32_t count) {
  // The set may hold sectors no longer free: a run of ids is checked only once it is long enough.
  uint32_t start = 0, length = 0, looked = 0, found = kNoStream;
  free_.known().ForEachFrom(0, [&](uint32_t id) {
    if (++looked > 4096) return false;
    if (length && id == start + length) {
      ++length;
    } else {
      start = id;
      length = 1;
    }
    if (length < count) return true;
    // ids start + length - count .. start + length - 1: the last count of the run so far.
    const uint32_t first = start + length - count;
    uint32_t bad = kNoStream;
    for (uint32_t i = count; i-- > 0;) {
      if (!Allocatable(first + i)) {
        bad = first + i;
        break;
      }
    }
    if (bad == kNoStream) {
      found = first;
      return false;
    }
    // A run can only start after the unusable id.
    start = bad + 1;
    length = id >= start ? id - bad : 0;
    return true;
  });
  if (found != kNoStream) {
    TakeRun(found, count);
    return found;
  }
  // Once the held units are takeable, the old copies of metadata among them: the run the last
  // commit's DIFAT left is there, and the file does not grow by a new one each commit.
  if (held_.takeable()) {
    uint64_t at = 0, got = 0;
    for (const HeldUnits::Run& r : held_.runs()) {
      if (r.clear) continue;
      for (uint64_t u = r.first; u < uint64_t(r.first) + r.count; ++u) {
        if (got && u != at + got) got = 0;
        if (!Allocatable(uint32_t(u))) {
          got = 0;
          continue;
        }
        if (got == 0) at = u;
        if (++got < count) continue;
        TakeRun(uint32_t(at), count);
        return uint32_t(at);
      }
    }
  }
  // At the end of the file, where the run does not straddle two FAT sectors' ranges when one
  // range has room for three (the new copy, the held one and the one before it): the next
  // commits then find theirs in the range of a FAT sector they change anyway.
  const uint32_t per = fat_.entries_per_sector();
  uint32_t first = sectors_.count();
  if (count * 3 <= per && first % per + count > per) first += per - first % per;
  for (uint32_t i = 0; i < count; ++i) {
    if (sectors_.IsRangeLock(first + i)) return kNoStream;
  }
  while (sectors_.count() < first) {  // the rest of the range stays free
    const uint32_t pad = AppendSector();
    fat_.SetNext(pad, kFreeSect);
    free_.Add(pad);
  }
  for (uint32_t i = 0; i < count; ++i) AppendSector();
  return first;
}

void SectorAllocator::ReleaseSector(uint32_t s, bool clear) {
  if (fat_.CommittedNext(s) != kFreeSect) {
    sectors_.changes().FreedSector(s, clear);
    sectors_.SetZero(s, false);
  } else {
    sectors_.Discard(s);
    free_.Add(s);
  }
  fat_.SetNext(s, kFreeSect);
}

// The copy of a FAT or DIFAT sector that a commit replaces. Marking it free changes the FAT
// sector that covers it; when that one is not changing anyway, the copy stays marked as it is and
// a later commit that changes its FAT sector frees it (SweepStaleCopies). Freeing it at once
// would move one more FAT sector, whose old copy would move the next, and so on across the file.
// With now, it is freed whatever that costs.
void SectorAllocator::ReleaseCopy(uint32_t old, bool now) {
  if (!now && !fat_.IsChanged(old >> fat_.entry_shift())) return;
  fat_.SetNext(old, kFreeSect);
  sectors_.changes().FreedSector(old, false);
}

// Frees, in the FAT sectors this commit writes, every sector marked as FAT or DIFAT that holds
// none of the new state's FAT and DIFAT sectors: copies earlier commits (of this process or
// another) left marked. Changes no FAT sector that is not already changing.
void SectorAllocator::SweepStaleCopies() {
  std::vector<uint32_t> marked;  // sectors marked FAT or DIFAT in the FAT sectors being written
  auto is_mark = [](uint32_t v) { return (v | 1) == kFatSect; };  // FATSECT or DIFSECT
  for (const auto& [k, entries] : fat_.changed()) {
    if (std::none_of(entries.begin(), entries.end(), is_mark)) continue;
    for (uint32_t i = 0; i < fat_.entries_per_sector(); ++i) {
      const uint64_t sector = uint64_t(k) * fat_.entries_per_sector() + i;
      if (sector < sectors_.count() && is_mark(entries[i])) marked.push_back(uint32_t(sector));
    }
  }
  if (marked.empty()) return;
  // The DIFAT is short; the FAT's places are looked up in the index Fat keeps.
  std::vector<uint32_t> difat(fat_.difat_locs().begin(), fat_.difat_locs().end());
  std::sort(difat.begin(), difat.end());
  for (uint32_t s : marked) {
    if (fat_.HoldsFatSectorAt(s) || std::binary_search(difat.begin(), difat.end(), s)) continue;
    fat_.SetNext(s, kFreeSect);  // its FAT sector is a changed one
    sectors_.changes().FreedSector(s, false);
  }
}

// The DIFAT's zone: the range of the FAT sector that covers its first sector, when that range
// has room for three runs of it (see AllocRun). While a commit places its metadata nothing else
// goes there, so the runs the DIFAT left stay whole for the next commits.
void SectorAllocator::FindZone() {
  zone_ = kNoStream;
  difat_first_ = false;
  const uint64_t need = fat_.DifatSectorsFor(sectors_.committed().num_fat_sectors);
  if (need == 0 || need * 3 > fat_.entries_per_sector()) return;
  fat_.LoadFullDifat();
  if (fat_.difat_locs().empty()) return;
  zone_ = fat_.difat_locs()[0] & ~(fat_.entries_per_sector() - 1);
  // The FAT and the DIFAT first in the file (as compact lays them out) are kept there: in the
  // ranges of the first quarter of the FAT sectors (or those the header lists), so that moving
  // one of them changes at most the first quarter of the DIFAT.
  front_ = std::max<uint32_t>(kHeaderDifatEntries, sectors_.committed().num_fat_sectors / 4);
  difat_first_ = true;
  for (uint32_t loc : fat_.difat_locs()) difat_first_ = difat_first_ && InFront(loc);
  for (uint32_t k = 0; k < sectors_.committed().num_fat_sectors && difat_first_; ++k)
    difat_first_ = InFront(fat_.CommittedLoc(k));
}

// count free sectors in a row inside the zone; kNoStream when it has none.
uint32_t SectorAllocator::ZoneRun(uint32_t count) {
  if (zone_ == kNoStream) return kNoStream;
  const uint64_t end = std::min<uint64_t>(uint64_t(zone_) + fat_.entries_per_sector(), sectors_.count());
  taking_zone_ = true;
  // The zone is one FAT sector's range: its entries first, the cheap test.
  uint32_t entries[kMaxSectorSize / 4];
  fat_.WorkingEntries(zone_ >> fat_.entry_shift(), entries);
  uint32_t length = 0, first = kNoStream;
  for (uint64_t s = zone_; s < end && first == kNoStream; ++s) {
    length = entries[s - zone_] == kFreeSect && Allocatable(uint32_t(s)) ? length + 1 : 0;
    if (length == count) first = uint32_t(s + 1 - count);
  }
  taking_zone_ = false;
  if (first != kNoStream) TakeRun(first, count);
  return first;
}

void SectorAllocator::RelocateFat() {
  ChooseRun();
  if (sectors_.header().num_fat_sectors > kHeaderDifatEntries ||
      sectors_.committed().num_fat_sectors > kHeaderDifatEntries)
    fat_.LoadFullDifat();
  const uint32_t per = fat_.entries_per_sector() - 1;  // FAT sector places a DIFAT sector lists
  std::set<uint32_t> placed_fat, placed_difat;
  for (bool progress = true; progress;) {
    progress = false;
    std::vector<uint32_t> pending;
    for (const auto& [k, entries] : fat_.changed())
      if (!placed_fat.count(k)) pending.push_back(k);
    // Together in one run where a FAT sector that changes anyway has one: one write.
    // In the commit's run when it has one, else in one run of their own.
    const bool own_run = run_end_ == kNoStream && pending.size() > 1;
    const uint32_t fat_run = own_run ? RunInChangedFat(uint32_t(pending.size())) : kNoStream;
    // Many moving (a large record's chain) free their old copies at once: that changes at most
    // one more FAT sector for every entries_per_sector of them, and their room is there for the
    // next large commit's copies, instead of the file growing by them again.
    const bool free_now = pending.size() >= fat_.entries_per_sector();
    for (size_t t = 0; t < pending.size(); ++t) {
      const uint32_t k = pending[t];
      uint32_t p = fat_run != kNoStream ? fat_run + uint32_t(t) : AllocSectorForMetadata();
      fat_.SetNext(p, kFatSect);
      const uint32_t old = fat_.PlaceSector(k, p);
      if (old != kNoStream) ReleaseCopy(old, free_now);
      placed_fat.insert(k);
      progress = true;
    }
    // DIFAT sectors: one holding a moved FAT sector's place changes, and so does every DIFAT sector
    // before it, since each links to the next.
    const uint32_t need = fat_.DifatSectorsFor(sectors_.header().num_fat_sectors);
    int64_t last_dirty = -1;
    for (uint32_t k : placed_fat)
      if (k >= kHeaderDifatEntries) last_dirty = std::max<int64_t>(last_dirty, (k - kHeaderDifatEntries) / per);
    if (need > fat_.difat_locs().size()) last_dirty = std::max<int64_t>(last_dirty, int64_t(need) - 1);
    // With the DIFAT first in the file, only the prefix up to the last changed one moves: the FAT
    // sectors a commit changes there have low indices, and the DIFAT sectors past them keep their
    // places. Elsewhere more than one moving means all of them: runs of one length, which take
    // each other's places in the zone.
    if (last_dirty > 0 && !difat_first_) last_dirty = int64_t(need) - 1;
    std::vector<uint32_t> moving;
    for (int64_t j = 0; j <= last_dirty && j < int64_t(need); ++j)
      if (!placed_difat.count(uint32_t(j))) moving.push_back(uint32_t(j));
    // Together in one run. The old copies are let go first, and a run of them is freed at once
    // (held, it is not taken again now), so that the FAT sector covering it is a changed one; the
    // new run is sought in the zone and the changed FAT sectors before anywhere else: the DIFAT
    // then rotates among a few runs in the range of one FAT sector, also in an object that does
    // not know the file's free sectors yet.
    const bool as_run = moving.size() > 1;
    for (uint32_t j : moving) {
      if (j >= fat_.difat_locs().size()) continue;
      fat_.LeaveDifatSector(j);
      ReleaseCopy(fat_.difat_locs()[j], as_run);
    }
    uint32_t run = as_run ? TakeFromRun(uint32_t(moving.size())) : kNoStream;
    if (as_run && run == kNoStream) run = ZoneRun(uint32_t(moving.size()));
    if (as_run && run == kNoStream) run = RunInChangedFat(uint32_t(moving.size()));
    // A run at the end of the file would take the DIFAT away from the front for good: there
    // the sectors go one by one to the lowest free ones instead.
    if (as_run && run == kNoStream && !difat_first_) run = AllocRun(uint32_t(moving.size()));
    for (size_t t = 0; t < moving.size(); ++t) {
      const uint32_t j = moving[t];
      uint32_t p = run != kNoStream ? run + uint32_t(t) : AllocSectorForMetadata();
      fat_.SetNext(p, kDifSect);
      fat_.PlaceDifatSector(j, p);
      placed_difat.insert(j);
      progress = true;
    }
  }
  SweepStaleCopies();
  fat_.Serialize(placed_difat);
  zone_ = kNoStream;
  difat_first_ = false;
}

}  // namespace cfb::internal
