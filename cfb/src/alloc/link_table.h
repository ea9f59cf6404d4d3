// The links of a whole allocation table (FAT or mini FAT), read once in order and kept compact, so
// that a pass over every chain follows links in memory instead of reading table sectors again in
// the order the chains happen to run. Most links lead to the next unit: those cost one bit; the
// rest are kept as they are, found by counting the bits before them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "format.h"

namespace cfb::internal {

class LinkTable {
 public:
  void Reserve(uint64_t entries) {
    runs_.reserve(size_t((entries + 63) / 64));
    base_.reserve(size_t((entries + 63) / 64));
  }

  // The link of unit size(): the next entry of the table in order.
  void Append(uint32_t next) {
    const uint32_t b = size_ & 63;
    if (b == 0) {
      runs_.push_back(0);
      base_.push_back(uint32_t(others_.size()));
    }
    if (next == size_ + 1) runs_.back() |= uint64_t(1) << b;
    else others_.push_back(next);
    ++size_;
  }

  // The links of the next n units, as a table sector holds them (little-endian, 4 bytes each).
  void AppendLinks(const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i < n;) {
      const uint32_t b = size_ & 63;
      if (b == 0) {
        runs_.push_back(0);
        base_.push_back(uint32_t(others_.size()));
      }
      const uint32_t take = std::min(64 - b, n - i);
      uint64_t bits = 0;
      for (uint32_t j = 0; j < take; ++j) {
        const uint32_t next = Load32(bytes + 4 * (size_t(i) + j));
        if (next == size_ + j + 1) bits |= uint64_t(1) << (b + j);
        else others_.push_back(next);
      }
      runs_.back() |= bits;
      size_ += take;
      i += take;
    }
  }

  uint32_t size() const { return size_; }

  // How many units from u on link each to the one after it, up to most: u, u+1, ... u+k-1 do,
  // u+k does not (or lies past most).
  uint32_t RunFrom(uint32_t u, uint32_t most) const {
    uint32_t k = 0;
    while (k < most && u + k < size_) {
      const uint32_t at = u + k, b = at & 63;
      const uint64_t ones = ~(runs_[at >> 6] >> b);  // a zero where a unit links on
      const uint32_t here = ones ? uint32_t(std::countr_zero(ones)) : 64 - b;
      const uint32_t span = std::min(here, 64 - b);
      k += span;
      if (span < 64 - b) break;
    }
    return std::min(k, most);
  }

  // The link of unit u; past the table a unit is free.
  uint32_t Next(uint32_t u) const {
    if (u >= size_) return kFreeSect;
    const uint64_t word = runs_[u >> 6];
    const uint32_t b = u & 63;
    if ((word >> b) & 1) return u + 1;
    const uint64_t before = ~word & ((uint64_t(1) << b) - 1);
    return others_[base_[u >> 6] + uint32_t(std::popcount(before))];
  }

 private:
  uint32_t size_ = 0;
  std::vector<uint64_t> runs_;    // bit b of word w: unit 64w+b links to the unit after it
  std::vector<uint32_t> base_;    // index in others_ of word w's first other link
  std::vector<uint32_t> others_;  // every other link, in unit order
};

}  // namespace cfb::internal
