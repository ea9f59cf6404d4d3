// Units (sectors or mini sectors) that are free in the committed state but may not be written
// yet: a header that is still possibly the one on disk (written but not yet followed by a sync)
// refers to them. Kept as sorted runs, so that the space a large record frees costs a few words.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace cfb::internal {

// What a held unit holds: content to overwrite with zeros before reuse, or nothing to clear.
enum class HeldContent : bool { kKeep = false, kClear = true };

class HeldUnits {
 public:
  struct Run {
    uint32_t first = 0, count = 0;
    bool clear = false;  // holds content that must be overwritten with zeros before reuse
    HeldContent content() const { return clear ? HeldContent::kClear : HeldContent::kKeep; }
  };

  // Adds one unit; call Normalize() before the next Contains().
  void Add(uint32_t unit, HeldContent content) { AddRun(unit, 1, content); }
  void AddRun(uint32_t first, uint32_t count, HeldContent content) {
    if (count == 0) return;
    const bool clear = content == HeldContent::kClear;
    if (!runs_.empty()) {
      Run& last = runs_.back();
      if (last.clear == clear && uint64_t(last.first) + last.count == first) {
        last.count += count;
        return;
      }
    }
    runs_.push_back({first, count, clear});
  }

  // Sorts the runs and merges those that overlap, or touch with the same flag. Overlapping runs
  // (only a damaged record gives them) become one that is cleared: clearing free space is harmless.
  void Normalize() {
    std::sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
    std::vector<Run> merged;
    for (const Run& r : runs_) {
      if (!merged.empty()) {
        Run& m = merged.back();
        const uint64_t m_end = uint64_t(m.first) + m.count, r_end = uint64_t(r.first) + r.count;
        if (r.first < m_end || (r.first == m_end && r.clear == m.clear)) {
          m.count = uint32_t(std::max(m_end, r_end) - m.first);
          m.clear |= r.clear;
          continue;
        }
      }
      merged.push_back(r);
    }
    runs_ = std::move(merged);
  }

  bool Contains(uint32_t unit) const {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), unit, [](uint32_t u, const Run& r) { return u < r.first; });
    if (it == runs_.begin()) return false;
    --it;
    return unit - it->first < it->count;
  }

  bool empty() const { return runs_.empty(); }
  const std::vector<Run>& runs() const { return runs_; }
  void Clear() { runs_.clear(); }

 private:
  std::vector<Run> runs_;
};

}  // namespace cfb::internal
