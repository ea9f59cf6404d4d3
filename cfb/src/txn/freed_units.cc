// What a commit frees: its commit record (commit_record.h), held until a sync has followed the
// header that freed it, then cleared and released.
#include <algorithm>
#include <cstring>
#include <random>

#include "txn/transaction.h"

#include "error.h"
#include "txn/open_hints.h"

namespace cfb::internal {

// Reads the record the header names. Without a valid one, nothing is known of what the last
// commit freed, and the next commit syncs before it writes.
void Transaction::LoadRecord(const uint8_t header[kHeaderSize]) {
  alloc_.held().Clear();
  mini_.held().Clear();
  sequence_ = 0;
  loaded_record_.clear();
  SyncBeforeWrite(true);
  const uint32_t where = sectors_.committed().transaction_signature;
  if (where == 0 || where - 1 >= sectors_.committed_count()) return;
  const std::string identity = sectors_.file()->Identity();
  std::vector<uint8_t> bytes;
  // A file the process's watch saw nobody touch since its hints were kept holds the record they
  // kept, byte for byte: it is not read again. Identities by the times are read and compared.
  bool checked = sectors_.file()->IsWatched() && HintCache::Instance().KnownRecord(identity, header, &bytes) &&
                 bytes.size() == sectors_.sector_size();
  if (!checked) {
    bytes.assign(sectors_.sector_size(), 0);
    size_t got = 0;
    if (!sectors_.file()->ReadAt(sectors_.Offset(where - 1), bytes.data(), sectors_.sector_size(), &got).ok() ||
        got < sectors_.sector_size())
      return;
    checked = HintCache::Instance().RecordChecked(identity, header, bytes);
  }
  CommitRecord record;
  if (!record.Decode(header, bytes.data(), sectors_.sector_size(), checked)) return;
  loaded_record_ = std::move(bytes);
  std::memcpy(loaded_header_.data(), header, kHeaderSize);
  sequence_ = record.sequence;
  SyncBeforeWrite(record.incomplete);
  alloc_.held() = std::move(record.sectors);
  mini_.held() = std::move(record.minis);
  alloc_.held().Add(where - 1, HeldContent::kKeep);
  alloc_.held().Normalize();
}

void Transaction::WillWrite(uint64_t bytes) {
  if (alloc_.held().takeable()) return;
  written_ += bytes;
  if (written_ < kLargeWrite || (alloc_.held().units() << sectors_.shift()) < kLargeHeld) return;
  Check(sectors_.file()->Sync());
  // The header read is on disk now, and nothing it replaced is named by it.
  SyncBeforeWrite(false);
  alloc_.held().MakeTakeable();
}

// Before anything is placed: a sector for the commit record, kept from every allocation of the
// commit. Preferably one whose FAT entry need not change (free in a FAT sector the commit writes
// anyway, or known free); else one taken from the allocator and marked free again. None only when
// the file can grow no more: the commit then goes without a record.
void Transaction::ReserveRecordSector() {
  ChangeSet& changes = sectors_.changes();
  changes.Reserve(kNoStream);
  auto usable = [&](uint32_t s) { return alloc_.Allocatable(s) && sectors_.Untouched(s); };
  uint32_t looked = 0, found = kNoStream;
  alloc_.free_sectors().ForEachFrom(0, [&](uint32_t known) {
    if (usable(known)) found = known;
    return found == kNoStream && ++looked < 64;
  });
  if (found != kNoStream) {
    changes.Reserve(found);
    return;
  }
  for (const auto& [k, entries] : fat_.changed()) {
    for (uint32_t i = 0; i < fat_.entries_per_sector(); ++i) {
      const uint64_t s = uint64_t(k) * fat_.entries_per_sector() + i;
      if (s >= sectors_.count()) break;
      if (entries[i] == kFreeSect && usable(uint32_t(s))) {
        changes.Reserve(uint32_t(s));
        return;
      }
    }
  }
  try {
    const uint32_t s = alloc_.AllocSector();
    fat_.SetNext(s, kFreeSect);
    changes.Reserve(s);
  } catch (const internal::Error& e) {
    if (e.status.code() != Code::kNoSpace) throw;
  }
}

// Where the record goes: a sync costs a seek for each page it pushes that lies apart from the
// others, so the record goes to a page the commit writes anyway, to a sector the FAT sector the
// commit changes there says is free. First one next to a sector it writes (it then goes out in the
// same write call), then any of such a page; else next to the metadata placed last when that
// sector is free, else the reserved one.
uint32_t Transaction::FindRecordSector() {
  const ChangeSet& changes = sectors_.changes();
  auto usable = [&](uint64_t s) {
    return s < sectors_.count() && sectors_.Untouched(uint32_t(s)) && alloc_.Allocatable(uint32_t(s));
  };
  auto take = [&](uint32_t s) {
    if (changes.reserved() != kNoStream && changes.reserved() != s) alloc_.AddFree(changes.reserved());
    return s;
  };
  constexpr uint64_t kPage = 4096;  // what the system writes back as one
  const uint32_t shift = sectors_.shift();
  auto page = [&](uint64_t s) { return sectors_.Offset(uint32_t(s)) / kPage; };
  if (sectors_.dirty().size() <= 256 && (uint64_t(1) << shift) < kPage) {
    std::vector<uint32_t> written;
    written.reserve(sectors_.dirty().size());
    for (const auto& [s, bytes] : sectors_.dirty()) written.push_back(s);
    std::sort(written.begin(), written.end());
    auto is_written = [&](uint64_t n) { return std::binary_search(written.begin(), written.end(), uint32_t(n)); };
    // The FAT entries of a changed FAT sector are at hand: the cheap test first, since most
    // sectors near written ones are in use.
    // Not in a FAT sector's range that holds DIFAT sectors: the DIFAT moves among runs there, and
    // the record, held until the next commit has landed, would break the run that one takes.
    std::vector<uint32_t> difat_ranges;
    for (uint32_t loc : fat_.difat_locs()) difat_ranges.push_back(loc >> fat_.entry_shift());
    const uint32_t mask = fat_.entries_per_sector() - 1;
    auto free_here = [&](uint64_t n) {
      if (n >= sectors_.count()) return false;
      const uint32_t k = uint32_t(n >> fat_.entry_shift());
      const std::vector<uint32_t>* entries = fat_.ChangedSector(k);
      return entries && (*entries)[n & mask] == kFreeSect && !is_written(n) &&
             std::find(difat_ranges.begin(), difat_ranges.end(), k) == difat_ranges.end() && usable(n);
    };
    for (uint32_t s : written)
      for (uint64_t n : {uint64_t(s) + 1, uint64_t(s) - 1})  // s - 1 of sector 0 is past every sector
        if (page(n) == page(s) && free_here(n)) return take(uint32_t(n));
    const uint64_t per_page = kPage >> shift;
    uint64_t looked = UINT64_MAX;  // the page looked through last
    for (uint32_t s : written) {
      if (page(s) == looked) continue;
      looked = page(s);
      // The sectors of s's page: the header fills the first sector's place in the file.
      const uint64_t first = looked * per_page, from = first == 0 ? 0 : first - 1;
      for (uint64_t n = from; n < first + per_page - 1; ++n)
        if (free_here(n)) return take(uint32_t(n));
    }
  }
  const uint32_t next = changes.last_placed() == kNoStream ? kNoStream : changes.last_placed() + 1;
  if (next < sectors_.count() && alloc_.Allocatable(next) && sectors_.Untouched(next)) return take(next);
  return changes.reserved();
}

// Names the record in the header and puts it in the write set: what this commit frees that the
// committed state uses.
void Transaction::PlaceRecord(size_t data_frees) {
  record_ = CommitRecord();
  const ChangeSet& changes = sectors_.changes();
  const std::vector<uint32_t>& freed = changes.freed_sectors();
  for (size_t i = 0; i < freed.size(); ++i) record_.sectors.AddRun(freed[i], 1, HeldContent::kClear, i < data_frees);
  for (uint32_t s : changes.freed_quiet()) record_.sectors.Add(s, HeldContent::kKeep);
  for (uint32_t m : changes.freed_minis()) record_.minis.Add(m, HeldContent::kClear);
  record_.sectors.Normalize();
  record_.minis.Normalize();
  if (sequence_ == 0) sequence_ = std::random_device()() | 1;  // a history of its own
  record_.sequence = sequence_ + 1 == 0 ? 1 : sequence_ + 1;
  record_sector_ = FindRecordSector();
  sectors_.header().transaction_signature = record_sector_ == kNoStream ? 0 : record_sector_ + 1;
  if (record_sector_ == kNoStream) return;
  std::vector<uint8_t>& bytes = sectors_.dirty()[record_sector_];
  bytes.resize(sectors_.sector_size());
  WriteRecord();
}

// Encodes record_ into its sector's bytes in the write set.
void Transaction::WriteRecord() {
  uint8_t header[kHeaderSize];
  sectors_.header().Serialize(header);
  record_.Encode(header, sectors_.dirty()[record_sector_].data(), sectors_.sector_size());
}

// After the commit landed: what it freed is held until the next sync, with its record's sector.
void Transaction::HoldFreed() {
  for (const auto& r : record_.sectors.runs()) alloc_.held().AddRun(r.first, r.count, r.content(), r.data);
  for (const auto& r : record_.minis.runs()) mini_.held().AddRun(r.first, r.count, r.content());
  if (record_sector_ != kNoStream) alloc_.held().Add(record_sector_, HeldContent::kKeep);
  alloc_.held().Normalize();
  mini_.held().Normalize();
}

// Once a sync has followed the header that freed them, held units belong to no state the disk
// may hold: they are cleared where they held content (long stretches of stream data by a hole,
// never metadata: a hole there would make the next commit's writes allocate), and become free to
// take. Units that could not be cleared stay held until a later commit clears them. Only units
// free in the committed state are touched, whatever a record read from the file says.
void Transaction::ReleaseHeld() {
  std::vector<uint32_t> clear, release, clear_minis, release_minis;
  std::vector<std::pair<uint32_t, uint32_t>> holes;  // first, count: long stretches of stream data
  const uint64_t hole_units = kHoleBytes >> sectors_.shift();
  // The FAT entries of one FAT sector's range at a time: held units lie in runs.
  uint32_t committed[kMaxSectorSize / 4], working[kMaxSectorSize / 4];
  uint32_t entries_of = kNoStream;  // the FAT sector they are of
  auto free_in_both = [&](uint32_t s) {
    const uint32_t k = s >> fat_.entry_shift(), i = s & (fat_.entries_per_sector() - 1);
    if (k != entries_of) {
      fat_.CommittedEntries(k, committed);
      fat_.WorkingEntries(k, working);
      entries_of = k;
    }
    return committed[i] == kFreeSect && working[i] == kFreeSect;
  };
  for (const auto& r : alloc_.held().runs()) {
    const uint64_t end = std::min<uint64_t>(uint64_t(r.first) + r.count, sectors_.committed_count());
    size_t stretch = clear.size();  // where the stretch of units free to clear began
    for (uint64_t u = r.first; u <= end; ++u) {
      const uint32_t s = uint32_t(u);
      if (u < end && free_in_both(s)) {
        (r.clear ? clear : release).push_back(s);
        continue;
      }
      if (r.clear && r.data && clear.size() - stretch >= hole_units) {
        holes.push_back({clear[stretch], uint32_t(clear.size() - stretch)});
        clear.resize(stretch);
      }
      stretch = clear.size();
    }
  }
  const uint64_t mini_limit = mini_.held().empty() ? 0 : mini_.Limit(mini_.RootSize());
  for (const auto& r : mini_.held().runs())
    mini_.FreeInBoth(r.first, std::min<uint64_t>(uint64_t(r.first) + r.count, mini_limit),
                     r.clear ? &clear_minis : &release_minis);
  alloc_.held().Clear();
  mini_.held().Clear();
  bool all = true;
  for (const auto& [first, count] : holes) {
    for (uint32_t i = 0; i < count; ++i) sectors_.cache().Erase(first + i);
    if (sectors_.file()->ZeroRange(sectors_.Offset(first), uint64_t(count) << sectors_.shift()).ok()) {
      for (uint32_t i = 0; i < count; ++i) alloc_.AddFree(first + i);
    } else {
      alloc_.held().AddRun(first, count, HeldContent::kClear, true);
      all = false;
    }
  }
  const size_t cleared = sectors_.ClearSectors(clear), cleared_minis = mini_.Clear(clear_minis);
  alloc_.AddFree(clear.begin(), clear.begin() + long(cleared));
  mini_.AddFree(clear_minis.begin(), clear_minis.begin() + long(cleared_minis));
  alloc_.AddFree(release.begin(), release.end());
  mini_.AddFree(release_minis.begin(), release_minis.end());
  if (all && cleared == clear.size() && cleared_minis == clear_minis.size()) return;
  for (size_t i = cleared; i < clear.size(); ++i) alloc_.held().Add(clear[i], HeldContent::kClear);
  for (size_t i = cleared_minis; i < clear_minis.size(); ++i) mini_.held().Add(clear_minis[i], HeldContent::kClear);
  alloc_.held().Normalize();
  mini_.held().Normalize();
  // The record of the commit that just landed names them too, for the next open: best effort,
  // since they are held in this object anyway.
  if (record_sector_ == kNoStream) return;
  for (const auto& r : alloc_.held().runs()) record_.sectors.AddRun(r.first, r.count, HeldContent::kClear);
  for (const auto& r : mini_.held().runs()) record_.minis.AddRun(r.first, r.count, HeldContent::kClear);
  record_.sectors.Normalize();
  record_.minis.Normalize();
  std::vector<uint8_t> bytes(sectors_.sector_size());
  uint8_t header[kHeaderSize];
  sectors_.committed().Serialize(header);
  record_.Encode(header, bytes.data(), sectors_.sector_size());
  if (sectors_.file()->WriteAt(sectors_.Offset(record_sector_), bytes.data(), sectors_.sector_size()).ok())
    KeepRecordOnFile(&bytes);
  else
    loaded_record_.clear();  // what the file holds there is not known
}

void Transaction::KeepRecordOnFile(const std::vector<uint8_t>* bytes) {
  if (bytes == nullptr || bytes->size() != sectors_.sector_size()) {
    loaded_record_.clear();
    return;
  }
  loaded_record_ = *bytes;
  sectors_.committed().Serialize(loaded_header_.data());
}

}  // namespace cfb::internal
