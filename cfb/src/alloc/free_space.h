// What an allocator knows of its free units (sectors or mini sectors): the units known to be free,
// each checked again when taken, and a scan cursor. Below the cursor every free unit is listed;
// above it nothing is known yet. What is known is forgotten when a rollback or a failed clearing
// leaves it in doubt.
#pragma once

#include <cstdint>
#include <utility>

#include "alloc/ordered_units.h"

namespace cfb::internal {

class FreeSpace {
 public:
  const OrderedUnits& known() const { return known_; }
  void Add(uint32_t unit) { known_.Insert(unit); }
  template <class It>
  void Add(It first, It last) {
    for (; first != last; ++first) known_.Insert(*first);
  }
  void Remove(uint32_t unit) { known_.Erase(unit); }
  void RemoveRange(uint32_t first, uint32_t end) { known_.EraseRange(first, end); }
  void Forget() {
    known_.Clear();
    cursor_ = 0;
  }

  // The first known unit that fits, ascending. Units for which keep holds stay listed and are
  // passed over; every other one looked at is dropped, as it is taken or no longer free.
  // Returns false when none fits.
  template <class Keep, class Fits>
  bool TakeKnown(Keep keep, Fits fits, uint32_t* unit) {
    uint32_t u = 0;
    for (uint64_t from = 0; known_.Next(from, &u); from = uint64_t(u) + 1) {
      if (keep(u)) continue;
      known_.Erase(u);
      if (fits(u)) {
        *unit = u;
        return true;
      }
    }
    return false;
  }

  // Where a scan for units not listed starts.
  uint32_t cursor() const { return cursor_; }
  // Every free unit below end is now listed (or taken).
  void ScannedTo(uint32_t end) { cursor_ = end; }

  // For the next open of the same file.
  struct Hint {
    uint32_t cursor = 0;
    OrderedUnits known;
  };
  Hint TakeHint() { return {cursor_, std::move(known_)}; }
  void UseHint(Hint h) {
    cursor_ = h.cursor;
    known_ = std::move(h.known);
  }

 private:
  uint32_t cursor_ = 0;
  OrderedUnits known_;
};

}  // namespace cfb::internal
