// Chains of regular sectors that hold metadata (the directory, the mini FAT) or the mini stream,
// walked as far as needed and changed copy-on-write (sector_chain.h).
#include <algorithm>
#include <cstring>

#include "alloc/sector_chain.h"

#include "alloc/fat_cursor.h"

#include "error.h"

namespace cfb::internal {

// Follows a chain through the FAT only as far as a caller needs and keeps the walked prefix in
// chain_, so a later lookup starts from there. Changed sectors wait in dirty_ under their chain
// index. Mutable fills dirty_, Place gives each waiting sector a new physical one and relinks the
// FAT, and ReleaseOldCopies may run earlier, on its own. Reads look in dirty_ first and at the
// physical sector after.
void SectorChain::Reset(uint32_t new_start) {
  start_ = new_start;
  chain_.clear();
  seen_.Clear();
  complete_ = false;
  appended_ = 0;
  released_ = false;
  dirty_.clear();
}

void SectorChain::Walk(uint64_t idx) {
  if (complete_ || chain_.size() > idx) return;
  FatCursor fat(fat_, sectors_);
  while (chain_.size() <= idx && !complete_) {
    uint32_t next = chain_.empty() ? start_ : fat.Next(chain_.back());
    // FREESECT as the start means an empty chain. Further along it is no valid end and fails the
    // range check below.
    if (next == kEndOfChain || (chain_.empty() && next == kFreeSect)) {
      complete_ = true;
      break;
    }
    if (next >= sectors_.count()) Corrupt("chain refers to sector " + std::to_string(next) + " outside the file");
    if (seen_.Test(next)) Corrupt("sector chain loops at sector " + std::to_string(next));
    if (alloc_.reached().Test(false, next))
      Corrupt("a metadata chain runs into sector " + std::to_string(next) + " of a stream");
    chain_.push_back(next);
    seen_.Set(next, true);
  }
}

uint32_t SectorChain::Phys(uint32_t idx) {
  Walk(idx);
  // Appended sectors have no physical id until Place, so asking for one ends here too.
  if (idx >= chain_.size()) Corrupt("sector chain is shorter than its contents need");
  return chain_[idx];
}

uint32_t SectorChain::Length() {
  Walk(UINT64_MAX);
  return uint32_t(chain_.size()) + appended_;
}

const uint8_t* SectorChain::Bytes(uint32_t idx) {
  if (const uint8_t* changed = ChangedBytes(idx)) return changed;
  const uint32_t s = Phys(idx);
  auto d = sectors_.dirty().find(s);
  if (d != sectors_.dirty().end()) return d->second.data();
  // Sectors past the committed count have no committed bytes to point at, so they read as zeros.
  if (sectors_.IsZero(s) || s >= sectors_.committed_count()) return sectors_.zero_sector().data();
  return sectors_.Committed(s);
}

void SectorChain::Read(uint32_t idx, uint8_t* out) { std::memcpy(out, Bytes(idx), sectors_.sector_size()); }

std::vector<uint8_t>& SectorChain::Mutable(uint32_t idx, uint8_t fill) {
  auto it = dirty_.find(idx);
  if (it != dirty_.end()) return it->second;
  std::vector<uint8_t> data(sectors_.sector_size(), fill);
  Walk(idx);
  // The walk has stopped short only at the chain's end, so the size is then the full length. With
  // 3 sectors and 1 appended, index 4 appends and index 5 would leave a gap.
  if (idx < chain_.size()) {
    sectors_.Read(chain_[idx], data.data());
  } else if (idx == chain_.size() + appended_) {
    ++appended_;
  } else {
    Corrupt("metadata chain would get a gap");
  }
  sectors_.MarkChanged();
  return dirty_.emplace(idx, std::move(data)).first->second;
}

// The old copies are freed before any new one is placed: that changes the FAT sectors that cover
// them, and new copies placed in those FAT sectors' ranges change no other.
void SectorChain::ReleaseOldCopies(OldCopies old) {
  if (dirty_.empty() || released_) return;
  // The links around every changed sector must be known before it moves.
  if (appended_) Length();
  else Walk(uint64_t(dirty_.rbegin()->first) + 1);
  for (const auto& [idx, content] : dirty_) {
    (void)content;
    if (idx >= chain_.size()) continue;
    seen_.Set(chain_[idx], false);
    alloc_.ReleaseSector(chain_[idx], old == OldCopies::kClear);
  }
  released_ = true;
}

void SectorChain::Place(OldCopies old) {
  if (dirty_.empty()) return;
  ReleaseOldCopies(old);
  for (auto& [idx, content] : dirty_) {
    const uint32_t near = idx < chain_.size() ? chain_[idx] : kNoStream;
    const uint32_t p = alloc_.AllocSectorForMetadata(near);
    seen_.Set(p, true);
    sectors_.changes().WroteMetadata(p);
    if (idx < chain_.size()) {
      chain_[idx] = p;
    } else {
      // The map runs in ascending order, so appended sectors land at their own index.
      chain_.push_back(p);
    }
    sectors_.dirty()[p] = std::move(content);
  }
  // Links wait until every sector has its final id. If 11 and 12 in 10, 11, 12, 13 move to 20 and
  // 21, this writes 10 to 20, 20 to 21 and 21 to 13.
  for (auto& [idx, content] : dirty_) {
    (void)content;
    uint32_t want = idx + 1 < chain_.size() ? chain_[idx + 1] : kEndOfChain;
    fat_.SetNext(chain_[idx], want);
    if (idx > 0) fat_.SetNext(chain_[idx - 1], chain_[idx]);
  }
  start_ = chain_.empty() ? kEndOfChain : chain_[0];
  appended_ = 0;
  released_ = false;
  dirty_.clear();
}

void SectorChain::Append(uint32_t s) {
  // The walk must reach the end first, or back() would not be the tail.
  Length();
  if (chain_.empty()) {
    start_ = s;
  } else {
    fat_.SetNext(chain_.back(), s);
  }
  fat_.SetNext(s, kEndOfChain);
  seen_.Set(s, true);
  chain_.push_back(s);
}

}  // namespace cfb::internal
