// What the chains of streams reach, learned as the stream layer walks them: the regular and the
// mini sectors of every chain met in this session, how far each stream's chain was checked (by
// entry and space), and whether every chain of the file was. Kept below the allocators, which
// never hand out a reached unit, and below the metadata chains, which may never run into one.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "sparse_bitmap.h"

namespace cfb::internal {

class ReachedUnits {
 public:
  // Units of stream chains, regular sectors or mini sectors.
  SparseBitmap& units(bool mini) { return mini ? mini_ : regular_; }
  const SparseBitmap& units(bool mini) const { return mini ? mini_ : regular_; }
  void Mark(bool mini, uint32_t u, bool used) { units(mini).Set(u, used); }
  bool Test(bool mini, uint32_t u) const { return units(mini).Test(u); }
  void MarkRun(bool mini, uint32_t first, uint32_t count) { units(mini).SetRun(first, count); }

  // How far each stream's chain was checked, by key (Streams::WalkKey).
  std::unordered_map<uint64_t, uint64_t>& walked() { return walked_; }
  const std::unordered_map<uint64_t, uint64_t>& walked() const { return walked_; }
  // Every chain of the file was walked and its units marked (Streams::ClaimAll).
  bool claimed_all() const { return claimed_all_; }
  void ClaimedAll() { claimed_all_ = true; }

  // A rollback forgets it all: the next change claims every chain again.
  void Clear() {
    regular_.Clear();
    mini_.Clear();
    walked_.clear();
    claimed_all_ = false;
  }
  struct Hint {
    SparseBitmap regular, mini;
    std::unordered_map<uint64_t, uint64_t> walked;
    bool claimed_all = false;
  };
  Hint TakeHint() { return {std::move(regular_), std::move(mini_), std::move(walked_), claimed_all_}; }
  void UseHint(Hint h) {
    regular_ = std::move(h.regular);
    mini_ = std::move(h.mini);
    walked_ = std::move(h.walked);
    claimed_all_ = h.claimed_all;
  }

 private:
  SparseBitmap regular_, mini_;
  std::unordered_map<uint64_t, uint64_t> walked_;
  bool claimed_all_ = false;
};

}  // namespace cfb::internal
