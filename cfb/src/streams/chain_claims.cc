// Which unit each stream chain holds: chains walked and claimed, so that two chains sharing a unit
// are caught and the allocators never hand out a reached unit.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cfb/compound_file.h"
#include "alloc/fat_cursor.h"
#include "alloc/link_table.h"
#include "directory/tree_claim.h"
#include "error.h"
#include "streams/spaces.h"

namespace cfb::internal {

void Streams::MarkReached(bool mini, uint32_t u) { alloc_.reached().Mark(mini, u, true); }

void Streams::MarkUnreached(bool mini, uint32_t u) { alloc_.reached().Mark(mini, u, false); }

bool Streams::IsUsed(bool mini, uint32_t u) const { return alloc_.reached().Test(mini, u); }

bool Streams::InMetaChain(uint32_t s) const {
  return directory_.chain().Contains(s) || mini_.fat_chain().Contains(s) || mini_.container().Contains(s);
}

namespace {

// The sectors of a metadata chain, read for one pass over all of them (the directory, the mini
// FAT): in blocks of adjacent indices, one call for each stretch of adjacent sectors, into buffers
// of its own past the sector cache, which the pass would otherwise flush. Only while nothing of
// the chain is changed (clean); any sector it cannot read so is read by slow, as its owner reads it.
template <class Slow>
class ChainBlocks {
 public:
  ChainBlocks(SectorFile& sectors, const SectorChain& m, bool clean, uint32_t block_bytes, uint32_t slots, Slow slow)
      : sectors_(sectors),
        m_(m),
        clean_(clean),
        slow_(slow),
        per_block_(std::max<uint32_t>(1, block_bytes >> sectors.shift())),
        slots_(slots),
        buf_(clean ? size_t(slots) * per_block_ << sectors.shift() : 0),
        tag_(slots, UINT64_MAX),
        len_(slots, 0),
        single_(sectors.sector_size()) {}

  // The bytes of sector idx of the chain: valid until the next call.
  const uint8_t* Bytes(uint32_t idx) {
    if (clean_) {
      const uint64_t b = idx / per_block_, base = b * per_block_;
      const size_t slot = size_t(b % slots_);
      uint8_t* block = buf_.data() + (slot * per_block_ << sectors_.shift());
      if (tag_[slot] != b) {
        const uint64_t stop = std::min<uint64_t>(base + per_block_, m_.walked().size());
        uint64_t end = base;
        while (end < stop && m_.walked()[end] < sectors_.committed_count()) ++end;
        tag_[slot] = UINT64_MAX;
        if (end > base) sectors_.ReadCommittedRun(m_.walked().data() + base, size_t(end - base), block);
        tag_[slot] = b;
        len_[slot] = uint32_t(end - base);
      }
      if (idx - base < len_[slot]) return block + (size_t(idx - base) << sectors_.shift());
    }
    std::memcpy(single_.data(), slow_(idx), single_.size());
    return single_.data();
  }

 private:
  SectorFile& sectors_;
  const SectorChain& m_;
  const bool clean_;
  Slow slow_;
  const uint32_t per_block_, slots_;
  std::vector<uint8_t> buf_;
  std::vector<uint64_t> tag_;  // the block in each slot
  std::vector<uint32_t> len_;  // its sectors read (a block at the chain's end is shorter)
  std::vector<uint8_t> single_;
};

template <class Slow>
ChainBlocks(SectorFile&, const SectorChain&, bool, uint32_t, uint32_t, Slow) -> ChainBlocks<Slow>;

}  // namespace

// Every chain of the file, walked whole before the first change of a session: afterwards every
// unit a chain reaches is marked (the allocator's reached units and the metadata chains' sets), so
// the allocators never hand one out. Two chains that share a unit, a stream chain that does not end at
// ENDOFCHAIN after its size, a FAT or DIFAT sector that the FAT calls free, and storage trees that
// reach an entry twice or link to nothing (TreeClaim) are corruption: the file then refuses
// changes, while reads of what is intact go on. Done again after a rollback, which forgets what
// was marked.
//
// Its cost is that of reading the FAT, the directory and the mini FAT once, in long reads, and of a
// tight loop over each chain's units; a chain the quick walk finds anything wrong with is walked
// again by WalkChain, which says what.
void Streams::ClaimAll() {
  ReachedUnits& reached = alloc_.reached();
  if (reached.claimed_all()) return;
  fat_.LoadFullDifat();
  {
    FatCursor committed(fat_, sectors_, FatEntries::kCommitted);
    for (uint32_t k = 0; k < sectors_.committed().num_fat_sectors; ++k)
      if (committed.Next(fat_.SectorLoc(k)) == kFreeSect)
        Corrupt("FAT sector " + std::to_string(k) + " is marked free");
    for (uint32_t s : fat_.difat_locs())
      if (committed.Next(s) == kFreeSect) Corrupt("DIFAT sector " + std::to_string(s) + " is marked free");
  }
  const uint32_t dir_sectors = directory_.Length();
  mini_.fat_chain().Length();
  mini_.Container().Length();
  for (uint32_t s : mini_.fat_chain().walked())
    if (directory_.chain().Contains(s)) Corrupt("the mini FAT's chain runs into the directory's");
  for (uint32_t s : mini_.container().walked())
    if (directory_.chain().Contains(s) || mini_.fat_chain().Contains(s))
      Corrupt("the mini stream's chain runs into metadata");
  Spaces spaces(*this);
  RegularSpace& regular = spaces.regular();
  MiniSpace& minis = spaces.mini();
  const bool v3 = sectors_.committed().major_version == 3;
  const uint64_t entries = uint64_t(dir_sectors) * directory_.entries_per_sector();
  const uint64_t mini_limit = minis.limit(), regular_limit = regular.limit();

  // Nothing of the transaction is read past the sector cache.
  const bool sectors_clean =
      sectors_.dirty().empty() &&
      std::find(sectors_.zero_marks().begin(), sectors_.zero_marks().end(), true) == sectors_.zero_marks().end();
  // Blocks of 256 KiB: the directory's sectors, copied one commit at a time, lie in short stretches
  // close to each other, and a larger block finds more of them within a read (ReadCommittedRun).
  ChainBlocks dir(sectors_, directory_.chain(), sectors_clean && !directory_.chain().changed(), 256 << 10, 1,
                  [this](uint32_t idx) { return directory_.EntryBytes(idx * directory_.entries_per_sector()); });
  // Each table is read once, in order, the first time a chain of its space is met; the chains
  // then follow its links in memory, however scattered they lie.
  LinkTable regular_links, mini_links;
  bool regular_read = false, mini_read = false;
  auto read_regular = [&] {
    FatCursor fat(fat_, sectors_);
    // Past the FAT every sector is free: the table ends with it, and costs what the FAT holds.
    const uint64_t n =
        std::min(regular_limit, uint64_t(sectors_.header().num_fat_sectors) << fat_.entry_shift());
    regular_links.Reserve(n);
    for (uint64_t s = 0; s < n; ++s) regular_links.Append(fat.Next(uint32_t(s)));
    regular_read = true;
  };
  auto read_mini = [&] {
    ChainBlocks minifat(sectors_, mini_.fat_chain(), sectors_clean && !mini_.fat_chain().changed(), 256 << 10, 1,
                        [this](uint32_t idx) { return mini_.fat_chain().Bytes(idx); });
    // Past the mini FAT every mini sector is free (as MiniFatCursor reads it).
    const uint32_t per = fat_.entries_per_sector();
    const uint64_t n = std::min(mini_limit, uint64_t(sectors_.header().num_minifat_sectors) * per);
    mini_links.Reserve(n);
    for (uint32_t idx = 0; uint64_t(idx) * per < n; ++idx)
      mini_links.AppendLinks(minifat.Bytes(idx), uint32_t(std::min<uint64_t>(per, n - uint64_t(idx) * per)));
    mini_read = true;
  };
  // Marks the first count sectors of a regular chain, the first known of them marked by it
  // already, and sets after to the link of the last; false, with nothing of it marked, where it
  // leaves the file or meets a marked sector or one of a metadata chain.
  auto claim_regular = [&](uint32_t start, uint64_t count, uint64_t known, uint32_t* after) -> bool {
    SparseBitmap& used = reached.units(false);
    uint32_t x = start;
    uint64_t i = 0;
    for (; i < count; ++i) {
      if (x >= regular_limit) break;
      if (i >= known) {
        if (used.Test(x) || InMetaChain(x)) break;
        used.Set(x, true);
      }
      x = regular_links.Next(x);
    }
    if (i == count) {
      *after = x;
      return true;
    }
    x = start;
    for (uint64_t j = 0; j < i; ++j, x = regular_links.Next(x))
      if (j >= known) used.Set(x, false);
    return false;
  };

  // The same for a mini chain (no metadata lies in the mini stream), a run of mini sectors that
  // link each to the next at a time, as the table tells them.
  std::vector<std::pair<uint32_t, uint64_t>> marked;  // the ranges a chain marked so far
  auto claim_mini = [&](uint32_t start, uint64_t count, uint64_t known, uint32_t* after) -> bool {
    SparseBitmap& used = reached.units(true);
    marked.clear();
    uint32_t x = start;
    uint64_t i = 0;
    bool ok = true;
    while (i < count) {
      if (x >= mini_limit) {
        ok = false;
        break;
      }
      // Units x up to x+r, each but the last linking to the next, within the count and the space.
      const uint64_t most = std::min<uint64_t>({count - i - 1, mini_limit - 1 - x, UINT32_MAX});
      const uint32_t r = mini_links.RunFrom(x, uint32_t(most));
      const uint64_t n = uint64_t(r) + 1, skip = known > i ? std::min(known - i, n) : 0;
      if (skip < n) {
        const uint32_t lo = uint32_t(x + skip);
        const uint64_t hi = uint64_t(x) + n;
        if (used.AnySet(lo, hi)) {
          ok = false;
          break;
        }
        used.SetRange(lo, hi);
        marked.emplace_back(lo, hi);
      }
      i += n;
      x = mini_links.Next(x + r);
    }
    if (ok) {
      *after = x;
      return true;
    }
    for (const auto& [lo, hi] : marked) used.ClearRange(lo, hi);
    return false;
  };

  const uint32_t per_sector = directory_.entries_per_sector();
  TreeClaim tree(entries);  // the trees too, from the same pass over the directory
  for (uint64_t id = 0; id < entries; ++id) {
    if (id > kMaxRegSid) directory_.EntryBytes(uint32_t(id));  // refused there
    const uint8_t* raw = dir.Bytes(uint32_t(id / per_sector)) + (id % per_sector) * kDirEntrySize;
    tree.Add(uint32_t(id), raw);
    if (raw[kEntryType] != uint8_t(EntryType::kStream)) continue;
    const uint64_t size = EntryStreamSize(raw, v3);
    if (size == 0) continue;
    const uint32_t start = Load32(raw + kEntryStart);
    const bool mini = size < kMiniStreamCutoff;
    const uint64_t key = WalkKey(uint32_t(id), mini);
    auto& walked = reached.walked();
    auto known = walked.empty() ? walked.end() : walked.find(key);
    const uint64_t done = known == walked.end() ? 0 : known->second;
    const bool listed = known != walked.end();
    bool ok = false;
    uint32_t last_next = kEndOfChain;
    if (mini) {
      const uint64_t count = Units(size, kMiniSectorSize);
      if (!mini_read && count <= mini_limit) read_mini();
      ok = count <= mini_limit && claim_mini(start, count, done, &last_next);
    } else {
      const uint64_t count = Units(size, sectors_.sector_size());
      if (!regular_read && count <= regular_limit) read_regular();
      ok = count <= regular_limit && claim_regular(start, count, done, &last_next);
    }
    if (!ok) {
      Space& sp = spaces.SpaceFor(size);
      const std::vector<uint32_t> chain = WalkChain(sp, uint32_t(id), start, Units(size, sp.unit()));
      last_next = sp.Next(chain.back());
    }
    if (last_next != kEndOfChain) Corrupt("the chain of entry " + std::to_string(id) + " does not end after its size");
    // Claimed whole: no longer listed (see WalkChain), so that the list stays as small as what
    // the session changes.
    if (listed || !ok) walked.erase(key);
  }
  tree.Check();
  reached.ClaimedAll();
}

// The first count units of the chain of entry owner. Loops, units outside the space, and units
// that another chain met in this session already holds are corruption.
std::vector<uint32_t> Streams::WalkChain(Space& sp, uint32_t owner, uint32_t start, uint64_t count) {
  uint64_t limit = sp.limit();
  if (count > limit) Corrupt("stream size " + std::to_string(count) + " units exceeds the file");
  // Memory grows with the units actually met, never with the count a size claims: a loop is
  // caught at its first repeated unit.
  std::vector<uint32_t> chain;
  chain.reserve(size_t(std::min<uint64_t>(count, 1024)));  // a small record's whole chain, at once
  SparseBitmap met;
  auto walk = [&](auto next) {
    uint32_t x = start;
    for (uint64_t i = 0; i < count; ++i) {
      if (x >= limit) Corrupt("stream chain ends early or leaves the file");
      if (met.Test(x)) Corrupt("stream chain loops");
      met.Set(x, true);
      chain.push_back(x);
      x = next(x);
    }
  };
  if (sp.mini()) {
    // Mini links a mini FAT sector at a time, the same way.
    auto cursor = mini_.WalkCursor();
    walk([&cursor](uint32_t u) { return cursor.Next(u); });
  } else {
    // Regular links a FAT sector at a time, as the transaction sees them: nothing changes the
    // FAT or the sector cache while the walk runs.
    FatCursor fat(fat_, sectors_);
    walk([&fat](uint32_t u) { return fat.Next(u); });
  }
  const bool mini = sp.mini();
  // Once every chain is claimed, one met for the first time is marked already, however long.
  ReachedUnits& reached = alloc_.reached();
  auto [slot, fresh] = reached.walked().try_emplace(WalkKey(owner, mini), 0);
  if (fresh && reached.claimed_all()) slot->second = UINT64_MAX;
  uint64_t& known = slot->second;
  for (uint64_t i = known; i < chain.size(); ++i) {
    if (IsUsed(mini, chain[i]) || (!mini && InMetaChain(chain[i])))
      Corrupt("the chain of entry " + std::to_string(owner) + " runs into " + (mini ? "mini sector " : "sector ") +
              std::to_string(chain[i]) + ", which another chain holds");
    MarkReached(mini, chain[i]);
  }
  known = std::max<uint64_t>(known, chain.size());
  return chain;
}

void Streams::NoteWalked(Space& sp, uint32_t owner, uint64_t units) {
  const uint64_t key = WalkKey(owner, sp.mini());
  // With every chain claimed, an owner not listed counts as walked whole: a freed chain stays
  // listed, at 0.
  ReachedUnits& reached = alloc_.reached();
  if (units || reached.claimed_all()) reached.walked()[key] = units;
  else reached.walked().erase(key);
}

bool Streams::WalkedAtLeast(Space& sp, uint32_t owner, uint64_t units) const {
  const ReachedUnits& reached = alloc_.reached();
  auto known = reached.walked().find(WalkKey(owner, sp.mini()));
  return known == reached.walked().end() ? reached.claimed_all() : known->second >= units;
}

void Streams::FreeChain(Space& sp, uint32_t owner, uint32_t start, uint64_t count) {
  const std::vector<uint32_t> chain = WalkChain(sp, owner, start, count);
  if (sp.mini()) {
    for (uint32_t u : chain) sp.Release(u);
  } else {
    // Regular sectors in runs of adjacent ones, as a large record lies.
    for (size_t i = 0; i < chain.size();) {
      size_t j = i + 1;
      while (j < chain.size() && chain[j] == chain[j - 1] + 1) ++j;
      for (size_t k = i; k < j; ++k) MarkUnreached(false, chain[k]);
      alloc_.ReleaseDataRun(chain[i], uint32_t(j - i));
      i = j;
    }
  }
  NoteWalked(sp, owner, 0);
}

}  // namespace cfb::internal
