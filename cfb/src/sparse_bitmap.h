// A set of unit ids (sectors, mini sectors) kept as bitmaps of 4096 ids per page, with pages only
// where ids are set: marking the few chains an operation meets in a file of millions of units
// costs a page or two, not a bitmap of the whole file.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>

namespace cfb::internal {

class SparseBitmap {
 public:
  bool Test(uint32_t id) const {
    auto it = pages_.find(id >> kPageShift);
    return it != pages_.end() && ((it->second[(id & kPageMask) >> 6] >> (id & 63)) & 1);
  }

  void Set(uint32_t id, bool on) {
    if (!on) {
      auto it = pages_.find(id >> kPageShift);
      if (it != pages_.end()) it->second[(id & kPageMask) >> 6] &= ~(uint64_t(1) << (id & 63));
      return;
    }
    pages_.try_emplace(id >> kPageShift).first->second[(id & kPageMask) >> 6] |= uint64_t(1) << (id & 63);
  }

  void Clear() { pages_.clear(); }

 private:
  static constexpr uint32_t kPageShift = 12, kPageMask = (1u << kPageShift) - 1;
  std::unordered_map<uint32_t, std::array<uint64_t, (1u << kPageShift) / 64>> pages_;
};

}  // namespace cfb::internal
