// Units (sectors or mini sectors) that are free in the committed state but may not be written
// yet: a header that is still possibly the one on disk (written but not yet followed by a sync)
// refers to them. Kept as sorted runs, so that the space a large record frees costs a few words.
// Once a sync has made that header durable they may be taken (MakeTakeable) and stay listed, so
// that those still free when the next commit releases them are cleared as they were to be.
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
    // Known to have held stream data only, never metadata: a long run may be cleared by a hole.
    // Known only to the object that freed it; a commit record does not carry it.
    bool data = false;
    HeldContent content() const { return clear ? HeldContent::kClear : HeldContent::kKeep; }
  };

  // Adds one unit; call Normalize() before the next Contains().
  void Add(uint32_t unit, HeldContent content) { AddRun(unit, 1, content); }
  void AddRun(uint32_t first, uint32_t count, HeldContent content, bool data = false) {
    if (count == 0) return;
    const bool clear = content == HeldContent::kClear;
    if (!runs_.empty()) {
      Run& last = runs_.back();
      if (last.clear == clear && last.data == data && uint64_t(last.first) + last.count == first) {
        last.count += count;
        return;
      }
    }
    runs_.push_back({first, count, clear, data});
  }

  // Sorts the runs and merges those that overlap, or touch with the same flags. Overlapping runs
  // (only a damaged record gives them) become one that is cleared, and not known to be data:
  // clearing free space is harmless.
  void Normalize() {
    std::sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
    std::vector<Run> merged;
    for (const Run& r : runs_) {
      if (!merged.empty()) {
        Run& m = merged.back();
        const uint64_t m_end = uint64_t(m.first) + m.count, r_end = uint64_t(r.first) + r.count;
        if (r.first < m_end || (r.first == m_end && r.clear == m.clear && r.data == m.data)) {
          m.count = uint32_t(std::max(m_end, r_end) - m.first);
          m.clear |= r.clear;
          m.data &= r.data;
          continue;
        }
      }
      merged.push_back(r);
    }
    runs_ = std::move(merged);
    RewindTaking();
  }

  void MakeTakeable() {
    takeable_ = true;
    RewindTaking();
  }
  bool takeable() const { return takeable_; }
  // The next listed unit for which fits holds, from where the last take stopped; false when none
  // is left. Units passed over stay listed.
  template <class Fits>
  bool TakeNext(Fits fits, uint32_t* unit) {
    for (; take_run_ < runs_.size(); ++take_run_, take_at_ = 0) {
      const Run& r = runs_[take_run_];
      while (take_at_ < r.count) {
        const uint32_t u = r.first + take_at_++;
        if (fits(u)) {
          *unit = u;
          return true;
        }
      }
    }
    return false;
  }
  // A rollback: what was taken is free again.
  void RewindTaking() { take_run_ = take_at_ = 0; }

  bool Contains(uint32_t unit) const {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), unit, [](uint32_t u, const Run& r) { return u < r.first; });
    if (it == runs_.begin()) return false;
    --it;
    return unit - it->first < it->count;
  }

  bool empty() const { return runs_.empty(); }
  uint64_t units() const {
    uint64_t n = 0;
    for (const Run& r : runs_) n += r.count;
    return n;
  }
  const std::vector<Run>& runs() const { return runs_; }
  void Clear() {
    runs_.clear();
    takeable_ = false;
    RewindTaking();
  }

 private:
  std::vector<Run> runs_;
  bool takeable_ = false;
  size_t take_run_ = 0;  // where TakeNext goes on: a run and a unit in it
  uint32_t take_at_ = 0;
};

}  // namespace cfb::internal
