// A set of unit ids (sectors or mini sectors) walked in ascending order: bitmaps of 4096 ids per
// page, each with a word saying which of its words hold any, in a map of the pages that hold
// any. Walking the next few hundred ids from some point costs their words, not a chase of tree
// nodes, and adding or taking one costs no allocation once its page is there.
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
    const uint32_t w = (u & kPageMask) >> 6;
    page.words[w] |= uint64_t(1) << (u & 63);
    page.used |= uint64_t(1) << w;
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
        const uint32_t w = uint32_t((id - base) >> 6);
        if ((page.words[w] &= ~mask) == 0) page.used &= ~(uint64_t(1) << w);
        id += n;
      }
      it = page.used == 0 ? pages_.erase(it) : std::next(it);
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
      // The words that hold any, from the one at holds on.
      for (uint64_t used = it->second.used & (~uint64_t(0) << (at >> 6)); used != 0; used &= used - 1) {
        const uint32_t w = uint32_t(std::countr_zero(used));
        uint64_t word = it->second.words[w];
        if (w == at >> 6) word &= ~uint64_t(0) << (at & 63);
        for (; word != 0; word &= word - 1)
          if (!f(uint32_t(base + (uint64_t(w) << 6) + uint32_t(std::countr_zero(word))))) return;
      }
    }
  }

  // The first id at or after from; false when there is none.
  bool Next(uint64_t from, uint32_t* u) const {
    bool found = false;
    ForEachFrom(from, [&](uint32_t id) {
      *u = id;
      found = true;
      return false;
    });
    return found;
  }

 private:
  static constexpr uint32_t kPageShift = 12, kPageMask = (1u << kPageShift) - 1, kPageIds = 1u << kPageShift;
  static constexpr uint32_t kWords = kPageIds / 64;
  struct Page {
    std::array<uint64_t, kWords> words{};
    uint64_t used = 0;  // which words hold any
  };
  std::map<uint32_t, Page> pages_;
};

}  // namespace cfb::internal
