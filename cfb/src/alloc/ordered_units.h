// A set of unit ids (sectors or mini sectors) walked in ascending order: bitmaps of 4096 ids per
// page, in a map of the pages that hold any. Walking the next few hundred ids from some point
// costs their words, not a chase of tree nodes, and adding or taking one costs no allocation
// once its page is there.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <map>

namespace cfb::internal {

class OrderedUnits {
 public:
  bool empty() const { return pages_.empty(); }
  bool Contains(uint32_t u) const {
    auto it = pages_.find(u >> kPageShift);
    return it != pages_.end() && ((it->second.words[(u & kPageMask) >> 6] >> (u & 63)) & 1);
  }
  void Insert(uint32_t u) {
    Page& page = pages_[u >> kPageShift];
    uint64_t& word = page.words[(u & kPageMask) >> 6];
    const uint64_t bit = uint64_t(1) << (u & 63);
    if (word & bit) return;
    word |= bit;
    ++page.count;
  }
  void Erase(uint32_t u) { EraseRange(u, uint64_t(u) + 1); }
  // Ids lo up to hi (excluded), a word at a time; pages left empty go.
  void EraseRange(uint32_t lo, uint64_t hi) {
    for (auto it = pages_.lower_bound(lo >> kPageShift); it != pages_.end();) {
      const uint64_t base = uint64_t(it->first) << kPageShift;
      if (base >= hi) break;
      Page& page = it->second;
      const uint64_t from = std::max<uint64_t>(lo, base), to = std::min<uint64_t>(hi, base + kPageIds);
      for (uint64_t id = from; id < to;) {
        const uint32_t bit = uint32_t(id & 63);
        const uint64_t n = std::min<uint64_t>(64 - bit, to - id);
        const uint64_t mask = (n == 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1)) << bit;
        uint64_t& word = page.words[(id - base) >> 6];
        page.count -= uint32_t(std::popcount(word & mask));
        word &= ~mask;
        id += n;
      }
      it = page.count == 0 ? pages_.erase(it) : std::next(it);
    }
  }
  void Clear() { pages_.clear(); }

  // Calls f(id) for each id from from on, ascending, until f returns false. f may not change
  // the set.
  template <class F>
  void ForEachFrom(uint64_t from, F f) const {
    if (from > UINT32_MAX) return;
    for (auto it = pages_.lower_bound(uint32_t(from) >> kPageShift); it != pages_.end(); ++it) {
      const uint64_t base = uint64_t(it->first) << kPageShift;
      const uint32_t at = from > base ? uint32_t(from - base) : 0;
      for (uint32_t w = at >> 6; w < kWords; ++w) {
        uint64_t word = it->second.words[w];
        if (w == at >> 6) word &= ~uint64_t(0) << (at & 63);
        for (; word != 0; word &= word - 1)
          if (!f(uint32_t(base + (uint64_t(w) << 6) + uint32_t(std::countr_zero(word))))) return;
      }
    }
  }

  // The first id at or after from; false when there is none.
  bool Next(uint64_t from, uint32_t* u) const {
    if (from > UINT32_MAX) return false;
    for (auto it = pages_.lower_bound(uint32_t(from) >> kPageShift); it != pages_.end(); ++it) {
      const uint64_t base = uint64_t(it->first) << kPageShift;
      uint32_t at = from > base ? uint32_t(from - base) : 0;
      for (uint32_t w = at >> 6; w < kWords; ++w) {
        uint64_t word = it->second.words[w];
        if (w == at >> 6) word &= ~uint64_t(0) << (at & 63);
        if (word == 0) continue;
        *u = uint32_t(base + (uint64_t(w) << 6) + uint32_t(std::countr_zero(word)));
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr uint32_t kPageShift = 12, kPageMask = (1u << kPageShift) - 1, kPageIds = 1u << kPageShift;
  static constexpr uint32_t kWords = kPageIds / 64;
  struct Page {
    std::array<uint64_t, kWords> words{};
    uint32_t count = 0;
  };
  std::map<uint32_t, Page> pages_;
};

}  // namespace cfb::internal
