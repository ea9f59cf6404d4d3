/*
 * Packs held sector and mini sector runs, with a sequence number, into one checksummed sector, and
 * reads it back. Encode hashes the header it is given into the record, and Decode refuses a record
 * whose hash differs from its own header, so a record counts only beside the header it was written
 * for. When the runs do not fit, the record is marked incomplete and lists none.
 */
#include "commit_record.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "format.h"

namespace cfb::internal {

namespace {

constexpr uint8_t kMagic[8] = {'c', 'f', 'b', 'C', 'o', 'm', 'm', '1'};
// Offsets within the record sector.
constexpr size_t kSequenceAt = 8, kHeaderHashAt = 16, kFlagsAt = 24, kRunCountAt = 28, kRunsAt = 32;
constexpr size_t kRunSize = 8, kChecksumSize = 8;
constexpr uint32_t kIncomplete = 1;
// The high bits of a run's count word: which space, and whether its units need clearing.
constexpr uint32_t kMiniRun = 1u << 31, kClearRun = 1u << 30, kCountMask = kClearRun - 1;

uint64_t Fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// A 512-byte sector holds (512 - 32 - 8) / 8 = 59 runs. Sizes below 40 would wrap the subtraction.
size_t Capacity(size_t sector_size) { return (sector_size - kRunsAt - kChecksumSize) / kRunSize; }

}  // namespace

void CommitRecord::Encode(const uint8_t* header, uint8_t* out, size_t sector_size) const {
  std::memset(out, 0, sector_size);
  std::memcpy(out, kMagic, sizeof kMagic);
  Store64(out + kSequenceAt, sequence);
  Store64(out + kHeaderHashAt, Fnv1a(header, kHeaderSize));
  std::vector<std::pair<uint32_t, uint32_t>> words;  // first, count with flags
  for (bool mini : {false, true}) {
    for (const HeldUnits::Run& r : (mini ? minis : sectors).runs()) {
      for (uint64_t done = 0; done < r.count;) {
        // The count shares its word with two flags, so long runs are split: 2^30 + 5 units become
        // 2^30 - 1 and then 6.
        const uint32_t n = uint32_t(std::min<uint64_t>(r.count - done, kCountMask));
        words.emplace_back(uint32_t(r.first + done), n | (mini ? kMiniRun : 0) | (r.clear ? kClearRun : 0));
        done += n;
      }
    }
  }
  bool complete = !incomplete && words.size() <= Capacity(sector_size);
  Store32(out + kFlagsAt, complete ? 0 : kIncomplete);
  if (complete) {
    Store32(out + kRunCountAt, uint32_t(words.size()));
    for (size_t i = 0; i < words.size(); ++i) {
      Store32(out + kRunsAt + kRunSize * i, words[i].first);
      Store32(out + kRunsAt + kRunSize * i + 4, words[i].second);
    }
  }
  // Covers the zero fill too, so it must be stored last.
  Store64(out + sector_size - kChecksumSize, Fnv1a(out, sector_size - kChecksumSize));
}

bool CommitRecord::Decode(const uint8_t* header, const uint8_t* in, size_t sector_size) {
  if (std::memcmp(in, kMagic, sizeof kMagic) != 0) return false;
  if (Load64(in + sector_size - kChecksumSize) != Fnv1a(in, sector_size - kChecksumSize)) return false;
  if (Load64(in + kHeaderHashAt) != Fnv1a(header, kHeaderSize)) return false;
  const uint32_t runs = Load32(in + kRunCountAt);
  if (runs > Capacity(sector_size)) return false;
  sequence = Load64(in + kSequenceAt);
  incomplete = (Load32(in + kFlagsAt) & kIncomplete) != 0;
  sectors.Clear();
  minis.Clear();
  for (uint32_t i = 0; i < runs; ++i) {
    const uint32_t first = Load32(in + kRunsAt + kRunSize * i);
    const uint32_t word = Load32(in + kRunsAt + kRunSize * i + 4);
    const uint32_t count = word & kCountMask;
    // Added in 64 bits, since 0xFFFFFFFF + 2 would wrap to 1 and pass. Fields are already
    // overwritten here, so after false the object must not be used.
    if (uint64_t(first) + count > kMaxRegSect) return false;
    ((word & kMiniRun) ? minis : sectors).AddRun(first, count, (word & kClearRun) != 0);
  }
  sectors.Normalize();
  minis.Normalize();
  return true;
}

}  // namespace cfb::internal
