// Commit and rollback. A commit places every changed metadata sector at a sector that is free in
// the committed state, moves the FAT and DIFAT sectors that changed the same way, writes all of it,
// and then writes the header, which is the commit. Only then are freed sectors cleared.
#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "engine.h"

namespace cfb {

using namespace internal;

bool Engine::HasChanges() const { return changed_; }

// The copy of a FAT or DIFAT sector that a commit replaces. Marking it free changes the FAT
// sector that covers it; when that one is not changing anyway, the copy stays marked as it is and
// a later commit that changes its FAT sector frees it (SweepStaleCopies). Freeing it at once
// would move one more FAT sector, whose old copy would move the next, and so on across the file.
// With now, it is freed whatever that costs.
void Engine::ReleaseCopy(uint32_t old, bool now) {
  if (!now && fat_dirty_.count(old >> eshift_) == 0) return;
  SetNext(old, kFreeSect);
  freed_quiet_.push_back(old);
}

// Frees, in the FAT sectors this commit writes, every sector marked as FAT or DIFAT that holds
// none of the new state's FAT and DIFAT sectors: copies earlier commits (of this process or
// another) left marked. Changes no FAT sector that is not already changing.
void Engine::SweepStaleCopies() {
  std::vector<uint32_t> marked;  // sectors marked FAT or DIFAT in the FAT sectors being written
  auto is_mark = [](uint32_t v) { return (v | 1) == kFatSect; };  // FATSECT or DIFSECT
  for (const auto& [k, entries] : fat_dirty_) {
    if (std::none_of(entries.begin(), entries.end(), is_mark)) continue;
    for (uint32_t i = 0; i < epsect_; ++i) {
      const uint64_t sector = uint64_t(k) * epsect_ + i;
      if (sector < num_sectors_ && is_mark(entries[i])) marked.push_back(uint32_t(sector));
    }
  }
  if (marked.empty()) return;
  std::sort(marked.begin(), marked.end());
  std::vector<bool> live(marked.size(), false);
  // Most FAT and DIFAT sectors lie where no FAT sector being written covers them: a bit test
  // passes them by.
  std::vector<uint8_t> covered(header_.num_fat_sectors, 0);
  for (const auto& [k, entries] : fat_dirty_)
    if (k < covered.size()) covered[k] = 1;
  auto note = [&](uint32_t loc) {
    if ((loc >> eshift_) >= covered.size() || !covered[loc >> eshift_]) return;
    auto it = std::lower_bound(marked.begin(), marked.end(), loc);
    if (it != marked.end() && *it == loc) live[size_t(it - marked.begin())] = true;
  };
  for (uint32_t k = 0; k < header_.num_fat_sectors && k < difat_.size(); ++k) note(difat_[k]);
  for (uint32_t loc : difat_locs_) note(loc);
  for (size_t i = 0; i < marked.size(); ++i) {
    if (live[i]) continue;
    fat_dirty_.find(marked[i] >> eshift_)->second[marked[i] & (epsect_ - 1)] = kFreeSect;
    freed_quiet_.push_back(marked[i]);
  }
}

void Engine::RelocateFat() {
  if (header_.num_fat_sectors > kHeaderDifatEntries || committed_.num_fat_sectors > kHeaderDifatEntries)
    LoadFullDifat();
  const uint32_t per = epsect_ - 1;
  std::set<uint32_t> placed_fat, placed_difat;
  for (bool progress = true; progress;) {
    progress = false;
    std::vector<uint32_t> pending;
    for (const auto& [k, entries] : fat_dirty_)
      if (!placed_fat.count(k)) pending.push_back(k);
    for (uint32_t k : pending) {
      uint32_t p = AllocSectorForMetadata();
      SetNext(p, kFatSect);
      if (k < committed_.num_fat_sectors) {
        uint32_t old = difat_[k];
        fat_old_loc_.emplace(k, old);
        ReleaseCopy(old);
      }
      difat_[k] = p;
      placed_fat.insert(k);
      progress = true;
    }
    // DIFAT sectors: one holding a moved FAT sector's place changes, and so does every DIFAT sector
    // before it, since each links to the next.
    const uint32_t nfat = header_.num_fat_sectors;
    const uint32_t need = nfat > kHeaderDifatEntries ? (nfat - kHeaderDifatEntries + per - 1) / per : 0;
    int64_t last_dirty = -1;
    for (uint32_t k : placed_fat)
      if (k >= kHeaderDifatEntries) last_dirty = std::max<int64_t>(last_dirty, (k - kHeaderDifatEntries) / per);
    if (need > difat_locs_.size()) last_dirty = std::max<int64_t>(last_dirty, int64_t(need) - 1);
    std::vector<uint32_t> moving;
    for (int64_t j = 0; j <= last_dirty && j < int64_t(need); ++j)
      if (!placed_difat.count(uint32_t(j))) moving.push_back(uint32_t(j));
    // Together in one run, and the run they leave freed at once (which may change one more FAT
    // sector): the next commit then finds a run free again, and the DIFAT moves between two places.
    const uint32_t run = moving.size() > 1 ? AllocRun(uint32_t(moving.size())) : kNoStream;
    for (size_t t = 0; t < moving.size(); ++t) {
      const uint32_t j = moving[t];
      uint32_t p = run != kNoStream ? run + uint32_t(t) : AllocSectorForMetadata();
      SetNext(p, kDifSect);
      if (j < difat_locs_.size()) {
        uint32_t old = difat_locs_[j];
        difat_old_loc_.emplace(j, old);
        ReleaseCopy(old, run != kNoStream);
        difat_locs_[j] = p;
      } else {
        difat_locs_.push_back(p);
      }
      placed_difat.insert(j);
      progress = true;
    }
  }
  SweepStaleCopies();
  const uint32_t nfat = header_.num_fat_sectors;
  const uint32_t need = nfat > kHeaderDifatEntries ? (nfat - kHeaderDifatEntries + per - 1) / per : 0;
  header_.num_difat_sectors = need;
  header_.first_difat_sector = need ? difat_locs_[0] : kEndOfChain;
  for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) header_.difat[i] = i < nfat ? difat_[i] : kFreeSect;
  // Serialize the moved FAT and DIFAT sectors into the write set.
  for (const auto& [k, entries] : fat_dirty_) {
    std::vector<uint8_t> bytes(ssize_);
    for (uint32_t i = 0; i < epsect_; ++i) Store32(bytes.data() + 4 * i, entries[i]);
    dirty_[difat_[k]] = std::move(bytes);
    meta_written_.push_back(difat_[k]);
  }
  for (uint32_t j : placed_difat) {
    std::vector<uint8_t> bytes(ssize_);
    for (uint32_t i = 0; i < per; ++i) {
      uint64_t k = kHeaderDifatEntries + uint64_t(j) * per + i;
      Store32(bytes.data() + 4 * i, k < nfat ? difat_[k] : kFreeSect);
    }
    Store32(bytes.data() + 4 * per, j + 1 < need ? difat_locs_[j + 1] : kEndOfChain);
    dirty_[difat_locs_[j]] = std::move(bytes);
    meta_written_.push_back(difat_locs_[j]);
  }
}

// Writes the write set in offset order, one call per run of adjacent sectors. Runs a few sectors
// apart are joined by writing the sectors between them as they are: their committed bytes, from
// the cache, or zeros for a sector free before and after the commit. That changes nothing on
// disk, however much of the write lands, and saves calls where a commit's metadata lies scattered
// over a few pages.
void Engine::WriteDirty() {
  std::vector<uint32_t> ids;
  ids.reserve(dirty_.size());
  for (const auto& [s, bytes] : dirty_) ids.push_back(s);
  for (size_t s = 0; s < zero_.size(); ++s) {
    if (zero_[s]) ids.push_back(uint32_t(s));
  }
  std::sort(ids.begin(), ids.end());
  constexpr uint32_t kMaxGap = 4;
  auto fill = [&](uint32_t g) -> const uint8_t* {
    if (g >= num_sectors_ || IsRangeLock(g)) return nullptr;
    if (g < committed_sectors_) {
      if (const auto* hit = cache_.Find(g)) return hit->data();
    }
    return Allocatable(g) ? zero_sector_.data() : nullptr;
  };
  std::vector<uint8_t> run;
  for (size_t i = 0; i < ids.size();) {
    run.clear();
    auto append = [&](uint32_t s) {
      if (IsZero(s)) {
        run.resize(run.size() + ssize_, 0);
      } else {
        const auto& bytes = dirty_[s];
        run.insert(run.end(), bytes.begin(), bytes.end());
      }
    };
    append(ids[i]);
    size_t j = i + 1;
    while (j < ids.size() && run.size() < (size_t(256) << shift_)) {
      const uint32_t gap = ids[j] - ids[j - 1] - 1;
      if (gap > kMaxGap) break;
      const size_t before = run.size();
      bool filled = true;
      for (uint32_t g = ids[j - 1] + 1; g < ids[j] && filled; ++g) {
        const uint8_t* bytes = fill(g);
        if (bytes) run.insert(run.end(), bytes, bytes + ssize_);
        else filled = false;
      }
      if (!filled) {
        run.resize(before);
        break;
      }
      append(ids[j]);
      ++j;
    }
    Check(file_->WriteAt(SectorOffset(ids[i]), run.data(), run.size()));
    i = j;
  }
}

// Overwrites free sectors (ascending) with zeros, in runs. Returns how many of them, from the
// first, it cleared: a failed write ends it.
size_t Engine::ClearSectors(const std::vector<uint32_t>& sectors) {
  std::vector<uint8_t> zeros;
  for (size_t i = 0; i < sectors.size();) {
    size_t j = i + 1;
    while (j < sectors.size() && sectors[j] == sectors[j - 1] + 1 && j - i < 256) ++j;
    zeros.assign(size_t(j - i) * ssize_, 0);
    for (size_t k = i; k < j; ++k) cache_.Erase(sectors[k]);
    if (!file_->WriteAt(SectorOffset(sectors[i]), zeros.data(), zeros.size()).ok()) return i;
    i = j;
  }
  return sectors.size();
}

// Overwrites free mini sectors (ascending) with zeros where they lie, without reading their
// containers: they are free space, so a write of part of a sector cannot tear anything. Runs that
// touch go out in one call. Returns how many of them, from the first, it cleared.
size_t Engine::ClearMinis(const std::vector<uint32_t>& minis) {
  struct Span {
    uint64_t at;
    uint32_t bytes;
    size_t first;  // index in minis of its first mini sector
  };
  std::vector<Span> spans;
  std::map<uint32_t, uint32_t> cleared;  // container -> mini sectors cleared in it
  for (size_t i = 0; i < minis.size(); ++i) {
    const uint64_t byte = uint64_t(minis[i]) * kMiniSectorSize;
    const uint32_t phys = MetaPhys(Mini(), uint32_t(byte >> shift_));
    const uint32_t within = uint32_t(byte & (ssize_ - 1));
    if (auto* cached = cache_.FindMutable(phys)) std::memset(cached->data() + within, 0, kMiniSectorSize);
    ++cleared[phys];
    const uint64_t at = SectorOffset(phys) + within;
    if (!spans.empty() && spans.back().at + spans.back().bytes == at && spans.back().bytes < (1u << 20))
      spans.back().bytes += kMiniSectorSize;
    else
      spans.push_back({at, kMiniSectorSize, i});
  }
  std::vector<uint8_t> none;
  for (const Span& span : spans) {
    if (none.size() < span.bytes) none.assign(span.bytes, 0);
    if (!file_->WriteAt(span.at, none.data(), span.bytes).ok()) {
      cache_.Clear();  // what the cache says of the rest may not be what the file holds
      return span.first;
    }
  }
  // A container cleared whole is known without reading it: the next small record placed there
  // finds it in the cache.
  const uint32_t per_container = ssize_ / kMiniSectorSize;
  for (const auto& [phys, count] : cleared)
    if (count == per_container) cache_.Put(phys, std::vector<uint8_t>(ssize_, 0));
  return minis.size();
}

// ---- The commit record (commit_record.h) ----

// Reads the record the header names. Without a valid one, nothing is known of what the last
// commit freed, and the next commit syncs before it writes.
void Engine::LoadRecord(const uint8_t header[kHeaderSize]) {
  held_sectors_.Clear();
  held_minis_.Clear();
  sequence_ = 0;
  sync_before_write_ = true;
  const uint32_t where = committed_.transaction_signature;
  if (where == 0 || where - 1 >= committed_sectors_) return;
  std::vector<uint8_t> bytes(ssize_);
  size_t got = 0;
  if (!file_->ReadAt(SectorOffset(where - 1), bytes.data(), ssize_, &got).ok() || got < ssize_) return;
  CommitRecord record;
  if (!record.Decode(header, bytes.data(), ssize_)) return;
  sequence_ = record.sequence;
  sync_before_write_ = record.incomplete;
  held_sectors_ = std::move(record.sectors);
  held_minis_ = std::move(record.minis);
  held_sectors_.Add(where - 1, false);
  held_sectors_.Normalize();
}

// Before anything is placed: a sector for the commit record, kept from every allocation of the
// commit. Preferably one whose FAT entry need not change (free in a FAT sector the commit writes
// anyway, or known free); else one taken from the allocator and marked free again. None only when
// the file can grow no more: the commit then goes without a record.
void Engine::ReserveRecordSector() {
  reserved_sector_ = kNoStream;
  auto usable = [&](uint32_t s) { return Allocatable(s) && !dirty_.count(s) && !IsZero(s); };
  uint32_t looked = 0;
  for (uint32_t s : free_sectors_) {
    if (usable(s)) {
      reserved_sector_ = s;
      return;
    }
    if (++looked == 64) break;
  }
  for (const auto& [k, entries] : fat_dirty_) {
    for (uint32_t i = 0; i < epsect_; ++i) {
      const uint64_t s = uint64_t(k) * epsect_ + i;
      if (s >= num_sectors_) break;
      if (entries[i] == kFreeSect && usable(uint32_t(s))) {
        reserved_sector_ = uint32_t(s);
        return;
      }
    }
  }
  try {
    const uint32_t s = AllocSector();
    SetNext(s, kFreeSect);
    reserved_sector_ = s;
  } catch (const internal::Error& e) {
    if (e.status.code() != Code::kNoSpace) throw;
  }
}

// Where the record goes: next to the metadata placed last when that sector is free (it then goes
// out in the same write), else the reserved one.
uint32_t Engine::FindRecordSector() {
  const uint32_t next = last_meta_ == kNoStream ? kNoStream : last_meta_ + 1;
  if (next < num_sectors_ && Allocatable(next) && !dirty_.count(next) && !IsZero(next)) {
    if (reserved_sector_ != kNoStream) free_sectors_.insert(reserved_sector_);
    return next;
  }
  return reserved_sector_;
}

// Names the record in the header and puts it in the write set: what this commit frees that the
// committed state uses.
void Engine::PlaceRecord() {
  record_ = CommitRecord();
  for (uint32_t s : freed_) record_.sectors.Add(s, true);
  for (uint32_t s : freed_quiet_) record_.sectors.Add(s, false);
  for (uint32_t m : freed_mini_) record_.minis.Add(m, true);
  record_.sectors.Normalize();
  record_.minis.Normalize();
  if (sequence_ == 0) sequence_ = std::random_device()() | 1;  // a history of its own
  record_.sequence = sequence_ + 1 == 0 ? 1 : sequence_ + 1;
  record_sector_ = FindRecordSector();
  header_.transaction_signature = record_sector_ == kNoStream ? 0 : record_sector_ + 1;
  if (record_sector_ == kNoStream) return;
  std::vector<uint8_t>& bytes = dirty_[record_sector_];
  bytes.resize(ssize_);
  WriteRecord();
}

// Encodes record_ into its sector's bytes in the write set.
void Engine::WriteRecord() {
  uint8_t header[kHeaderSize];
  header_.Serialize(header);
  record_.Encode(header, dirty_[record_sector_].data(), ssize_);
}

// After the commit landed: what it freed is held until the next sync, with its record's sector.
void Engine::HoldFreed() {
  for (const auto& r : record_.sectors.runs()) held_sectors_.AddRun(r.first, r.count, r.clear);
  for (const auto& r : record_.minis.runs()) held_minis_.AddRun(r.first, r.count, r.clear);
  if (record_sector_ != kNoStream) held_sectors_.Add(record_sector_, false);
  held_sectors_.Normalize();
  held_minis_.Normalize();
}

// Once a sync has followed the header that freed them, held units belong to no state the disk
// may hold: they are cleared where they held content, and become free to take. Units that could
// not be cleared stay held until a later commit clears them. Only units free in the committed
// state are touched, whatever a record read from the file says.
void Engine::ReleaseHeld() {
  std::vector<uint32_t> clear, release, clear_minis, release_minis;
  for (const auto& r : held_sectors_.runs()) {
    for (uint64_t u = r.first; u < uint64_t(r.first) + r.count && u < committed_sectors_; ++u) {
      const uint32_t s = uint32_t(u);
      if (CommittedNext(s) != kFreeSect || Next(s) != kFreeSect) continue;
      (r.clear ? clear : release).push_back(s);
    }
  }
  const uint64_t mini_limit = held_minis_.empty() ? 0 : MiniLimit(RootSize());
  for (const auto& r : held_minis_.runs()) {
    for (uint64_t u = r.first; u < uint64_t(r.first) + r.count && u < mini_limit; ++u) {
      const uint32_t m = uint32_t(u);
      if (MiniCommittedNext(m) != kFreeSect || MiniNext(m) != kFreeSect) continue;
      (r.clear ? clear_minis : release_minis).push_back(m);
    }
  }
  held_sectors_.Clear();
  held_minis_.Clear();
  const size_t cleared = ClearSectors(clear), cleared_minis = ClearMinis(clear_minis);
  free_sectors_.insert(clear.begin(), clear.begin() + long(cleared));
  free_minis_.insert(clear_minis.begin(), clear_minis.begin() + long(cleared_minis));
  free_sectors_.insert(release.begin(), release.end());
  free_minis_.insert(release_minis.begin(), release_minis.end());
  if (cleared == clear.size() && cleared_minis == clear_minis.size()) return;
  for (size_t i = cleared; i < clear.size(); ++i) held_sectors_.Add(clear[i], true);
  for (size_t i = cleared_minis; i < clear_minis.size(); ++i) held_minis_.Add(clear_minis[i], true);
  held_sectors_.Normalize();
  held_minis_.Normalize();
  // The record of the commit that just landed names them too, for the next open: best effort,
  // since they are held in this object anyway.
  if (record_sector_ == kNoStream) return;
  for (const auto& r : held_sectors_.runs()) record_.sectors.AddRun(r.first, r.count, true);
  for (const auto& r : held_minis_.runs()) record_.minis.AddRun(r.first, r.count, true);
  record_.sectors.Normalize();
  record_.minis.Normalize();
  std::vector<uint8_t> bytes(ssize_);
  uint8_t header[kHeaderSize];
  committed_.Serialize(header);
  record_.Encode(header, bytes.data(), ssize_);
  (void)file_->WriteAt(SectorOffset(record_sector_), bytes.data(), ssize_);
}

void Engine::Commit() {
  CheckMayChange();
  if (!changed_) return;  // every change claimed the file's chains first
  bool header_written = false;
  last_meta_ = kNoStream;
  try {
    ReserveRecordSector();
    MetaPlace(minifat_, false);
    header_.first_minifat_sector = header_.num_minifat_sectors ? minifat_.start : kEndOfChain;
    MetaPlace(dir_, true);
    header_.first_dir_sector = dir_.start;
    header_.num_dir_sectors = committed_.major_version == 4 ? MetaLength(dir_) : 0;
    RelocateFat();
    PlaceRecord();
    // Unknown history: the header read may not be on disk yet, nor the state it replaced be
    // free to overwrite, until a sync.
    if (sync_before_write_) Check(file_->Sync());
    WriteDirty();
    // The one sync of every mode: what the header will name is on disk before the header, and
    // so is the last commit's header, after which what that commit freed is nobody's.
    Check(file_->Sync());
    uint8_t bytes[kHeaderSize];
    header_.Serialize(bytes);
    header_written = true;
    Check(file_->WriteAt(0, bytes, kHeaderSize));
    if (options_.durable) Check(file_->Sync());
  } catch (...) {
    // Before the header write the file still holds the last commit. After it, whether the new
    // state reached the disk is unknown, so the object stops making changes.
    if (header_written) {
      failed_ = true;
    } else {
      // What the failed commit appended lies past the committed state: take it off again.
      uint64_t size = 0, committed_size = SectorOffset(committed_sectors_);
      if (file_->Size(&size).ok() && size > committed_size) file_->Truncate(committed_size);
    }
    Revert();
    throw;
  }
  // The commit has landed. Nothing from here on may fail it: what can run out of memory only
  // loses knowledge that is learned again (cached sectors, known free space).
  committed_ = header_;
  committed_sectors_ = num_sectors_;
  sequence_ = record_.sequence;
  sync_before_write_ = false;
  reserved_sector_ = kNoStream;
  fat_old_loc_.clear();
  difat_old_loc_.clear();
  try {
    for (const auto& [s, bytes] : dirty_) cache_.Erase(s);
    for (size_t s = 0; s < zero_.size(); ++s) {
      if (zero_[s]) cache_.Erase(uint32_t(s));
    }
    // What the commit wrote of the metadata is what the next operations read, and so are the
    // mini stream's sectors it wrote: small records are rewritten in place of their neighbours.
    for (uint32_t s : meta_written_) {
      auto it = dirty_.find(s);
      if (it != dirty_.end()) cache_.Put(s, std::move(it->second));
    }
    for (auto& [s, bytes] : dirty_) {
      if (!bytes.empty() && s < mini_.seen.size() && mini_.seen[s]) cache_.Put(s, std::move(bytes));
    }
  } catch (...) {
    cache_.Clear();
  }
  dirty_.clear();
  zero_.clear();
  try {
    // What the last commit freed is free now; what this one freed waits for the next sync, which
    // in durable mode has just been.
    ReleaseHeld();
    HoldFreed();
    if (options_.durable) ReleaseHeld();
  } catch (...) {
    // Clearing freed space is best effort. Forget what is known of free space, and hold all of
    // it until the next sync: the next allocations scan for it again.
    free_sectors_.clear();
    free_minis_.clear();
    alloc_cursor_ = mini_cursor_ = entry_cursor_ = 0;
    sync_before_write_ = true;
  }
  fat_dirty_.clear();
  freed_.clear();
  freed_quiet_.clear();
  freed_mini_.clear();
  meta_written_.clear();
  created_.clear();
  changed_ = false;
}

void Engine::Revert() {
  reserved_sector_ = kNoStream;
  for (const auto& [k, old] : fat_old_loc_) difat_[k] = old;
  for (const auto& [j, old] : difat_old_loc_) difat_locs_[j] = old;
  fat_old_loc_.clear();
  difat_old_loc_.clear();
  if (difat_.size() > committed_.num_fat_sectors) difat_.resize(committed_.num_fat_sectors);
  if (difat_full_ && difat_locs_.size() > committed_.num_difat_sectors) difat_locs_.resize(committed_.num_difat_sectors);
  header_ = committed_;
  num_sectors_ = committed_sectors_;
  fat_dirty_.clear();
  dirty_.clear();
  zero_.clear();
  freed_.clear();
  freed_quiet_.clear();
  freed_mini_.clear();
  meta_written_.clear();
  dir_.Reset(committed_.first_dir_sector);
  minifat_.Reset(committed_.first_minifat_sector);
  mini_.Reset(kEndOfChain);
  mini_stale_ = true;
  for (uint32_t id : created_) Bump(id);
  owners_.clear();
  tree_facts_.clear();
  nodes_.clear();
  used_regular_.Clear();
  used_mini_.Clear();
  walked_.clear();
  claimed_all_ = false;
  created_.clear();
  alloc_cursor_ = mini_cursor_ = entry_cursor_ = 0;
  free_sectors_.clear();
  free_minis_.clear();
  changed_ = false;
}

}  // namespace cfb
