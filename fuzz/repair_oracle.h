// What a repair must keep, computed from the raw bytes alone, apart from the tool's salvage
// reader (tools/tests/salvage_oracle.py is the same rule for the tool's tests).
//
// A sound compound file is read with just enough of the format to say, for every stream, which
// bytes it depends on: the header, the FAT slots of the mini FAT's and the mini stream's chains
// and of its own chain (or its mini FAT slots), the directory entries on its path (each storage
// above it and every node of each sibling tree on the way down) and its data. The directory's own
// chain is not among them: its rest can be found. A damage is the set of bytes that differ (bytes
// cut off the end count). A stream must be kept at its path with its bytes when the damage touches
// nothing it depends on and no changed link of the directory points at an entry on its path (two
// storages then reach one entry, and which holds it may not be told).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fuzz {

class RepairOracle {
 public:
  struct Stream {
    std::string path;  // "/a/b", UTF-8
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint64_t, uint64_t>> depends;  // [begin, end) byte ranges
    std::vector<std::pair<uint64_t, uint64_t>> data;     // of those, where its bytes lie, in order
    std::vector<uint32_t> way;                           // entries on its way down from the root, itself last
  };

  // Reads image; false when it is not a file this reading can follow whole (the caller skips it).
  bool Read(const std::vector<uint8_t>& image);

  const std::vector<Stream>& streams() const { return streams_; }
  // Directory entries in use that the tree reaches (the root not counted), by number.
  const std::vector<uint32_t>& reached() const { return reached_; }
  uint64_t entry_offset(uint32_t entry) const { return entries_[entry]; }

  // The streams a repair of damaged must keep.
  std::vector<const Stream*> MustKeep(const std::vector<uint8_t>& damaged) const;
  // Whether bytes may be what a repair of damaged keeps at st's path: its own, or, when the damage
  // changed its data and nothing else it depends on, what its own chain holds in damaged.
  bool MayHold(const Stream& st, const std::vector<uint8_t>& damaged, const std::vector<uint8_t>& bytes) const;

 private:
  uint64_t Offset(uint32_t sector) const { return (uint64_t(sector) + 1) << shift_; }
  bool Chain(uint32_t start, std::vector<uint32_t>* out) const;
  uint64_t FatSlot(uint32_t sector) const;
  bool Walk();

  const std::vector<uint8_t>* image_ = nullptr;
  uint32_t shift_ = 9;
  std::vector<uint32_t> fat_sectors_, fat_, minifat_chain_, minifat_, mini_chain_;
  std::vector<uint64_t> entries_;  // file offset of each directory entry
  std::vector<Stream> streams_;
  std::vector<uint32_t> reached_;
};

}  // namespace fuzz
