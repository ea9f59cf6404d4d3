// Which unit each stream chain holds: chains walked and claimed, so that two chains sharing a unit
// are caught and the allocators never hand out a reached unit.
#include <algorithm>
#include <cstring>

#include "cfb/compound_file.h"
#include "error.h"
#include "streams/spaces.h"

namespace cfb::internal {

void Streams::MarkUsed(bool mini, uint32_t u, bool used) { (mini ? used_mini : used_regular).Set(u, used); }

bool Streams::IsUsed(bool mini, uint32_t u) const { return (mini ? used_mini : used_regular).Test(u); }

bool Streams::InMetaChain(uint32_t s) const {
  for (const MetaStream* m : {&directory_.chain, &mini_.minifat, &mini_.container})
    if (m->seen.Test(s)) return true;
  return false;
}

// Every chain of the file, walked whole before the first change of a session: afterwards every
// unit a chain reaches is marked (used_regular, used_mini and the metadata chains' sets), so the
// allocators never hand one out. Two chains that share a unit, a stream chain that does not end at
// ENDOFCHAIN after its size, and a FAT or DIFAT sector that the FAT calls free are corruption: the
// file then refuses changes, while reads of what is intact go on. Done again after a rollback,
// which forgets what was marked.
void Streams::ClaimAll() {
  if (claimed_all) return;
  fat_.LoadFullDifat();
  for (uint32_t k = 0; k < sectors_.committed().num_fat_sectors; ++k)
    if (fat_.CommittedNext(fat_.difat[k]) == kFreeSect) Corrupt("FAT sector " + std::to_string(k) + " is marked free");
  for (uint32_t s : fat_.difat_locs)
    if (fat_.CommittedNext(s) == kFreeSect) Corrupt("DIFAT sector " + std::to_string(s) + " is marked free");
  const uint32_t dir_sectors = chains_.MetaLength(directory_.chain);
  chains_.MetaLength(mini_.minifat);
  chains_.MetaLength(mini_.Mini());
  for (uint32_t s : mini_.minifat.chain)
    if (directory_.chain.seen.Test(s)) Corrupt("the mini FAT's chain runs into the directory's");
  for (uint32_t s : mini_.container.chain)
    if (directory_.chain.seen.Test(s) || mini_.minifat.seen.Test(s)) Corrupt("the mini stream's chain runs into metadata");
  RegularSpace regular(*this);
  MiniSpace minis(*this);
  const uint64_t entries = uint64_t(dir_sectors) * directory_.entries_per_sector();
  for (uint64_t id = 0; id < entries; ++id) {
    const uint8_t* raw = directory_.EntryBytes(uint32_t(id));
    if (raw[kEntryType] != uint8_t(EntryType::kStream)) continue;
    const uint64_t size = EntryStreamSize(raw, sectors_.committed().major_version == 3);
    if (size == 0) continue;
    Space& sp = size < kMiniStreamCutoff ? static_cast<Space&>(minis) : regular;
    const std::vector<uint32_t> chain = WalkChain(sp, uint32_t(id), Load32(raw + kEntryStart), Units(size, sp.unit()));
    if (sp.Next(chain.back()) != kEndOfChain)
      Corrupt("the chain of entry " + std::to_string(id) + " does not end after its size");
    // Claimed whole: no longer listed (see WalkChain), so that the list stays as small as what
    // the session changes.
    walked.erase(uint64_t(id) << 1 | (sp.mini() ? 1 : 0));
  }
  claimed_all = true;
}

// The first count units of the chain of entry owner. Loops, units outside the space, and units
// that another chain met in this session already holds are corruption.
std::vector<uint32_t> Streams::WalkChain(Space& sp, uint32_t owner, uint32_t start, uint64_t count) {
  uint64_t limit = sp.limit();
  if (count > limit) Corrupt("stream size " + std::to_string(count) + " units exceeds the file");
  // Memory grows with the units actually met, never with the count a size claims: a loop is
  // caught at its first repeated unit.
  std::vector<uint32_t> chain;
  SparseBitmap met;
  uint32_t x = start;
  for (uint64_t i = 0; i < count; ++i) {
    if (x >= limit) Corrupt("stream chain ends early or leaves the file");
    if (met.Test(x)) Corrupt("stream chain loops");
    met.Set(x, true);
    chain.push_back(x);
    x = sp.Next(x);
  }
  const bool mini = sp.mini();
  // Once every chain is claimed, one met for the first time is marked already, however long.
  auto [slot, fresh] = walked.try_emplace(uint64_t(owner) << 1 | (mini ? 1 : 0), 0);
  if (fresh && claimed_all) slot->second = UINT64_MAX;
  uint64_t& known = slot->second;
  for (uint64_t i = known; i < chain.size(); ++i) {
    if (IsUsed(mini, chain[i]) || (!mini && InMetaChain(chain[i])))
      Corrupt("the chain of entry " + std::to_string(owner) + " runs into " + (mini ? "mini sector " : "sector ") +
              std::to_string(chain[i]) + ", which another chain holds");
    MarkUsed(mini, chain[i], true);
  }
  known = std::max<uint64_t>(known, chain.size());
  return chain;
}

void Streams::Walked(Space& sp, uint32_t owner, uint64_t units) {
  uint64_t key = uint64_t(owner) << 1 | (sp.mini() ? 1 : 0);
  // With every chain claimed, an owner not listed counts as walked whole: a freed chain stays
  // listed, at 0.
  if (units || claimed_all) walked[key] = units; else walked.erase(key);
}

void Streams::FreeChain(Space& sp, uint32_t owner, uint32_t start, uint64_t count) {
  for (uint32_t u : WalkChain(sp, owner, start, count)) sp.Release(u);
  Walked(sp, owner, 0);
}

}  // namespace cfb::internal
