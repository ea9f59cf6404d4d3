// A set of unit ids (sectors, mini sectors) kept as bitmaps of 4096 ids per page, with pages only
// where ids are set: marking the few chains an operation meets in a file of millions of units
// costs a page or two, not a bitmap of the whole file, and a file that claims more units than it
// holds costs only the pages of the units actually met.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace cfb::internal {

class SparseBitmap {
 public:
  SparseBitmap() = default;
  SparseBitmap(const SparseBitmap& o) : pages_(o.pages_) {}
  SparseBitmap(SparseBitmap&& o) noexcept : pages_(std::move(o.pages_)) {
    o.last_ = nullptr;
    o.missing_ = false;
  }
  SparseBitmap& operator=(const SparseBitmap& o) {
    pages_ = o.pages_;
    last_ = nullptr;
    missing_ = false;
    return *this;
  }
  SparseBitmap& operator=(SparseBitmap&& o) noexcept {
    pages_ = std::move(o.pages_);
    last_ = o.last_ = nullptr;
    missing_ = o.missing_ = false;
    return *this;
  }

  bool Test(uint32_t id) const {
    const Page* page = Find(id >> kPageShift);
    return page && (((*page)[(id & kPageMask) >> 6] >> (id & 63)) & 1);
  }

  void Set(uint32_t id, bool on) {
    if (!on) {
      if (const Page* page = Find(id >> kPageShift))
        const_cast<Page&>(*page)[(id & kPageMask) >> 6] &= ~(uint64_t(1) << (id & 63));
      return;
    }
    Page& page = PageFor(id >> kPageShift);
    page[(id & kPageMask) >> 6] |= uint64_t(1) << (id & 63);
  }

  // Sets ids first .. first + count - 1, a word at a time.
  void SetRun(uint32_t first, uint32_t count) { SetRange(first, uint64_t(first) + count); }

  // Ids lo up to hi (excluded): whether any is set, and all of them set or cleared, a word at a
  // time (a run of a chain's units costs its words, not its ids).
  bool AnySet(uint32_t lo, uint64_t hi) const {
    bool any = false;
    ForWords(lo, hi, [&](uint32_t key, uint32_t word, uint64_t mask) {
      const Page* page = Find(key);
      any = any || (page && ((*page)[word] & mask));
    });
    return any;
  }
  void SetRange(uint32_t lo, uint64_t hi) {
    ForWords(lo, hi, [&](uint32_t key, uint32_t word, uint64_t mask) { PageFor(key)[word] |= mask; });
  }
  void ClearRange(uint32_t lo, uint64_t hi) {
    ForWords(lo, hi, [&](uint32_t key, uint32_t word, uint64_t mask) {
      if (const Page* page = Find(key)) const_cast<Page&>(*page)[word] &= ~mask;
    });
  }

  void Clear() {
    pages_.clear();
    last_ = nullptr;
    missing_ = false;
  }

  // As a vector<bool> of every id would answer: any 32-bit id may be tested.
  uint64_t size() const { return uint64_t(1) << 32; }
  bool operator[](uint32_t id) const { return Test(id); }

 private:
  static constexpr uint32_t kPageShift = 12, kPageMask = (1u << kPageShift) - 1;
  using Page = std::array<uint64_t, (1u << kPageShift) / 64>;

  // Calls f(page key, word in the page, bits of the word) for each word ids lo to hi touch.
  template <class F>
  static void ForWords(uint32_t lo, uint64_t hi, F f) {
    for (uint64_t id = lo; id < hi;) {
      const uint32_t bit = uint32_t(id & 63);
      const uint64_t n = std::min<uint64_t>(64 - bit, hi - id);
      const uint64_t mask = (n == 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1)) << bit;
      f(uint32_t(id >> kPageShift), uint32_t((id & kPageMask) >> 6), mask);
      id += n;
    }
  }

  Page& PageFor(uint32_t key) {
    if (last_ && last_key_ == key) return const_cast<Page&>(*last_);
    Page& page = pages_.try_emplace(key).first->second;
    missing_ = false;
    last_key_ = key;
    last_ = &page;
    return page;
  }

  // Chains mostly run through neighbouring ids: the last page found answers most lookups.
  // So do tests of ids in a page that is not there, as when a chain is tested against another.
  const Page* Find(uint32_t key) const {
    if (last_ && last_key_ == key) return last_;
    if (missing_ && missing_key_ == key) return nullptr;
    auto it = pages_.find(key);
    if (it == pages_.end()) {
      missing_ = true;
      missing_key_ = key;
      return nullptr;
    }
    last_key_ = key;
    last_ = &it->second;
    return last_;
  }

  std::unordered_map<uint32_t, Page> pages_;
  mutable uint32_t last_key_ = 0;
  mutable const Page* last_ = nullptr;
  mutable uint32_t missing_key_ = 0;  // a page known not to be there, while missing_
  mutable bool missing_ = false;
};

}  // namespace cfb::internal
