/*
 * Reads a sound compound file without the engine's reader and notes, for each stream, its bytes
 * and the file ranges they depend on; a damaged copy is then compared over those ranges to tell
 * which streams a repair must keep and what a stream may hold. Read loads the allocation tables
 * and the directory and hands over to Walk, which fills the stream list that MustKeep and MayHold
 * use. The image is kept by pointer, so it must outlive these calls. Read adds to its tables
 * without clearing them, so one object serves one image.
 */
#include "repair_oracle.h"

#include <algorithm>
#include <set>

#include "cfb/name.h"

namespace fuzz {

namespace {

constexpr uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kNoStream = 0xFFFFFFFF;

// A read past the end gives the free mark, which Chain refuses as a sector number and the tree
// walk takes as no entry.
uint32_t Le32(const std::vector<uint8_t>& d, uint64_t at) {
  return at + 4 > d.size()
             ? kFree
             : uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}
uint64_t Le64(const std::vector<uint8_t>& d, uint64_t at) { return Le32(d, at) | uint64_t(Le32(d, at + 4)) << 32; }

}  // namespace

// Any mark other than the end, or a sector outside the table, fails the chain. A loop is caught by
// length: with 128 slots it fails once 129 sectors are collected. An end mark as the start gives
// an empty chain and succeeds.
bool RepairOracle::Chain(uint32_t start, std::vector<uint32_t>* out) const {
  out->clear();
  for (uint32_t s = start; s != kEnd; s = fat_[s]) {
    if (s >= fat_.size() || out->size() > fat_.size()) return false;
    out->push_back(s);
  }
  return true;
}

uint64_t RepairOracle::FatSlot(uint32_t sector) const {
  const uint32_t per = (1u << shift_) / 4;
  return Offset(fat_sectors_[sector / per]) + 4 * (sector % per);
}

bool RepairOracle::Read(const std::vector<uint8_t>& d) {
  image_ = &d;
  if (d.size() < 512) return false;
  shift_ = uint32_t(d[30] | d[31] << 8);
  if (shift_ != 9 && shift_ != 12) return false;
  const uint64_t ssize = uint64_t{1} << shift_, per = ssize / 4;
  if (Le32(d, 72) != 0) return false;  // DIFAT sectors: not for files this small
  // The header has room for 109 FAT sector numbers, from byte 76 up to its end at 512.
  for (int i = 0; i < 109; ++i) {
    const uint32_t s = Le32(d, 76 + 4 * i);
    if (s != kFree) fat_sectors_.push_back(s);
  }
  for (uint32_t s : fat_sectors_) {
    if (Offset(s) + ssize > d.size()) return false;
    for (uint64_t j = 0; j < per; ++j) fat_.push_back(Le32(d, Offset(s) + 4 * j));
  }
  const uint64_t sectors = (d.size() - ssize) / ssize;
  // Drops slots for sectors the file does not have, so Chain also refuses links past the end of
  // the image.
  fat_.resize(std::min<uint64_t>(fat_.size(), sectors));
  std::vector<uint32_t> dir;
  if (!Chain(Le32(d, 48), &dir) || dir.empty()) return false;
  for (uint32_t s : dir) {
    // Stores file offsets, so that an entry number, as used in links, is the index here.
    for (uint64_t k = 0; k < ssize / 128; ++k) entries_.push_back(Offset(s) + 128 * k);
  }
  if (Le32(d, 60) != kEnd && !Chain(Le32(d, 60), &minifat_chain_)) return false;
  for (uint32_t s : minifat_chain_) {
    for (uint64_t j = 0; j < per; ++j) minifat_.push_back(Le32(d, Offset(s) + 4 * j));
  }
  if (d[entries_[0] + 66] != 5) return false;
  const uint32_t mini_start = Le32(d, entries_[0] + 116);
  if (mini_start != kEnd && !Chain(mini_start, &mini_chain_)) return false;
  return Walk();
}

bool RepairOracle::Walk() {
  const std::vector<uint8_t>& d = *image_;
  const uint64_t ssize = uint64_t{1} << shift_;
  struct Level {
    uint32_t storage;
    std::string path;
    std::vector<uint32_t> way;
  };
  // Explicit stacks replace recursion, so deep trees cost no call stack. The way lists each entry
  // passed from the root, siblings included, because a changed link in any of them could cut the
  // stream off. The root counts as seen from the start.
  std::vector<Level> levels{{0, "", {0}}};
  std::set<uint32_t> seen{0};
  while (!levels.empty()) {
    Level level = std::move(levels.back());
    levels.pop_back();
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> nodes{{Le32(d, entries_[level.storage] + 76), level.way}};
    while (!nodes.empty()) {
      auto [n, down] = std::move(nodes.back());
      nodes.pop_back();
      if (n == kNoStream) continue;
      if (n >= entries_.size() || !seen.insert(n).second) return false;
      const uint64_t e = entries_[n];
      down.push_back(n);
      nodes.push_back({Le32(d, e + 68), down});
      nodes.push_back({Le32(d, e + 72), down});
      // The length is in bytes and includes the final zero unit: a one-letter name has 4, and the
      // loop below stops before the last two.
      const uint16_t length = uint16_t(d[e + 64] | d[e + 65] << 8);
      if (length < 2 || length > 64 || length % 2) return false;
      std::u16string name;
      for (uint64_t k = 0; k + 2 < length; k += 2) name += char16_t(d[e + k] | d[e + k + 1] << 8);
      const std::string path = level.path + "/" + cfb::Utf16ToUtf8(name);
      reached_.push_back(n);
      const uint8_t type = d[e + 66];
      if (type == 1) {
        levels.push_back({n, path, down});
        continue;
      }
      if (type != 2) return false;
      Stream st;
      st.path = path;
      st.way = down;
      st.depends.push_back({0, 512});
      for (uint32_t w : down) st.depends.push_back({entries_[w], entries_[w] + 128});
      uint64_t size = Le64(d, e + 120);
      // In version 3 only the low half of the size field counts.
      if (shift_ == 9) size &= 0xFFFFFFFF;
      const uint32_t start = Le32(d, e + 116);
      if (size >= 4096) {
        std::vector<uint32_t> chain;
        if (!Chain(start, &chain) || chain.size() * ssize < size) return false;
        for (uint32_t s : chain) {
          st.depends.push_back({FatSlot(s), FatSlot(s) + 4});
          st.depends.push_back({Offset(s), Offset(s) + ssize});
          st.data.push_back({Offset(s), Offset(s) + ssize});
          for (uint64_t k = 0; k < ssize && st.bytes.size() < size; ++k) {
            st.bytes.push_back(Offset(s) + k < d.size() ? d[Offset(s) + k] : 0);
          }
        }
      } else if (size > 0) {
        // A mini stream is found through both tables, so a changed link in the chain of either
        // could move its data; all their slots count as dependencies.
        for (uint32_t s : minifat_chain_) st.depends.push_back({FatSlot(s), FatSlot(s) + 4});
        for (uint32_t s : mini_chain_) st.depends.push_back({FatSlot(s), FatSlot(s) + 4});
        uint64_t count = 0;
        for (uint32_t m = start; st.bytes.size() < size; m = minifat_[m]) {
          if (m >= minifat_.size() || ++count > minifat_.size() || uint64_t(m) * 64 / ssize >= mini_chain_.size())
            return false;
          const uint64_t slot = Offset(minifat_chain_[m / (ssize / 4)]) + 4 * (m % (ssize / 4));
          st.depends.push_back({slot, slot + 4});
          // With 512-byte sectors, mini sector 9 is at byte 576 of the mini stream: byte 64 of the
          // second sector in its chain.
          const uint64_t at = Offset(mini_chain_[uint64_t(m) * 64 / ssize]) + uint64_t(m) * 64 % ssize;
          st.depends.push_back({at, at + 64});
          st.data.push_back({at, at + 64});
          for (uint64_t k = 0; k < 64 && st.bytes.size() < size; ++k)
            st.bytes.push_back(at + k < d.size() ? d[at + k] : 0);
        }
      }
      streams_.push_back(std::move(st));
    }
  }
  return true;
}

bool RepairOracle::MayHold(const Stream& st, const std::vector<uint8_t>& damaged,
                           const std::vector<uint8_t>& bytes) const {
  // The original bytes are always accepted. Otherwise the damage may touch only the stream's own
  // data, and the result must equal what the damaged file holds there, with zeros where it was cut
  // off.
  if (bytes == st.bytes) return true;
  const std::vector<uint8_t>& d = *image_;
  std::set<std::pair<uint64_t, uint64_t>> data(st.data.begin(), st.data.end());
  for (const auto& [b, e] : st.depends) {
    // Works because Walk enters each data range as the same pair in both lists.
    if (data.count({b, e})) continue;
    for (uint64_t i = b; i < e && i < d.size(); ++i) {
      if (i >= damaged.size() || d[i] != damaged[i]) return false;
    }
  }
  std::vector<uint8_t> own;
  for (const auto& [b, e] : st.data) {
    for (uint64_t i = b; i < e && own.size() < st.bytes.size(); ++i) own.push_back(i < damaged.size() ? damaged[i] : 0);
  }
  return bytes == own;
}

std::vector<const RepairOracle::Stream*> RepairOracle::MustKeep(const std::vector<uint8_t>& damaged) const {
  const std::vector<uint8_t>& d = *image_;
  // Changed bytes, as counts up to each offset, so that a range is tested at once.
  std::vector<uint32_t> before(d.size() + 1, 0);
  // Bytes missing from a shorter copy count as changed. If only byte 5 differs, the count steps
  // from 0 to 1 between offsets 5 and 6, so the range 4 to 6 is touched and 6 to 8 is not.
  for (size_t i = 0; i < d.size(); ++i) before[i + 1] = before[i] + (i >= damaged.size() || d[i] != damaged[i]);
  auto touched = [&](uint64_t b, uint64_t e) {
    b = std::min<uint64_t>(b, d.size());
    e = std::min<uint64_t>(e, d.size());
    return b < e && before[e] != before[b];
  };
  std::set<uint32_t> aimed;  // entries a changed link now points at
  for (uint64_t e : entries_) {
    for (uint64_t field : {68, 72, 76}) {
      if (touched(e + field, e + field + 4)) aimed.insert(Le32(damaged, e + field));
    }
  }
  std::vector<const Stream*> keep;
  for (const Stream& st : streams_) {
    bool ok = true;
    for (const auto& [b, e] : st.depends) ok &= !touched(b, e);
    // When a changed link points at an entry on the way, two places may claim that entry, so the
    // stream is not demanded even though its own ranges are intact.
    for (uint32_t w : st.way) ok &= !aimed.count(w);
    if (ok) keep.push_back(&st);
  }
  return keep;
}

}  // namespace fuzz
