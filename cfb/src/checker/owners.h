// Who owns each sector: every sector gets at most one owner (the FAT, the DIFAT, the directory,
// the mini FAT, the mini stream or one stream), every mini sector at most one stream.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace cfb::checker {

// Owners of sectors. Stream entry i owns its sectors as kOwnerFirstEntry + i.
enum : uint32_t {
  kOwnerNone = 0,
  kOwnerFat,
  kOwnerDifat,
  kOwnerDirectory,
  kOwnerMiniFat,
  kOwnerMiniStream,
  kOwnerFirstEntry,
};

// The paths of stream entries, for naming their owners; the tree side knows them.
class StreamPaths {
 public:
  virtual ~StreamPaths() = default;
  virtual std::string Path(uint32_t entry) const = 0;
};

// "the FAT", "the mini stream", "stream '/a/b'".
std::string OwnerName(uint32_t owner, const StreamPaths& paths);

// A walked chain: its units in order.
struct Chain {
  std::vector<uint32_t> sectors;
  bool complete = false;  // ended at ENDOFCHAIN with every sector sound
};

// The owner of each sector, in pages of 4096 that exist only where an owner was set: a file that
// claims billions of sectors (a sparse one) costs the pages its structures reach, not its size.
class Owners {
 public:
  uint32_t Get(uint64_t s) const;
  void Set(uint64_t s, uint32_t owner);

 private:
  static constexpr uint32_t kShift = 12, kMask = (1u << kShift) - 1;
  using Page = std::array<uint32_t, kMask + 1>;

  std::unordered_map<uint64_t, std::unique_ptr<Page>> pages_;
  mutable uint64_t last_key_ = 0;
  mutable const Page* last_ = nullptr;  // the page found last
};

}  // namespace cfb::checker
