/*
 * Turns a commit record into the bytes of one sector and back. Fixed fields come first, then the
 * runs as varints, then zeros up to a checksum in the last 8 bytes. Encode packs the runs in a
 * buffer of their own to learn whether they fit, and Decode settles magic and hashes before it
 * reads the rest.
 */
#include "txn/commit_record.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "format.h"

namespace cfb::internal {

namespace {

constexpr uint8_t kMagic[8] = {'c', 'f', 'b', 'C', 'o', 'm', 'm', '2'};
// Offsets within the record sector.
constexpr size_t kSequenceAt = 8, kHeaderHashAt = 16, kFlagsAt = 24, kRunCountAt = 28, kRunsAt = 32;
constexpr size_t kChecksumSize = 8;
constexpr uint32_t kIncomplete = 1;
// A run is two varints: the distance of its first unit from the end of the run before it in the
// same space (from 0 for the first), and its count shifted left by 2, with the low bits saying
// whether it is a run of mini sectors and whether its units need clearing. Regular runs first.
constexpr uint64_t kMiniBit = 2, kClearBit = 1;

// The result is stored in the file, so a change to either constant would make existing records
// fail their checks.
uint64_t Fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Seven bits a byte, lowest first, the top bit set on all but the last: 300 becomes 0xAC 0x02.
void PutVarint(std::vector<uint8_t>* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  out->push_back(uint8_t(v));
}

bool GetVarint(const uint8_t* p, size_t end, size_t* at, uint64_t* v) {
  *v = 0;
  // Stops after ten bytes (shift 63) or at end, so a value that never finishes gives false.
  for (int shift = 0; shift < 64 && *at < end; shift += 7) {
    const uint8_t b = p[(*at)++];
    *v |= uint64_t(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

void CommitRecord::Encode(const uint8_t* header, uint8_t* out, size_t sector_size) const {
  std::memset(out, 0, sector_size);
  std::memcpy(out, kMagic, sizeof kMagic);
  Store64(out + kSequenceAt, sequence);
  Store64(out + kHeaderHashAt, Fnv1a(header, kHeaderSize));
  std::vector<uint8_t> runs;
  uint32_t count = 0;
  for (bool mini : {false, true}) {
    uint64_t end = 0;
    for (const HeldUnits::Run& r : (mini ? minis : sectors).runs()) {
      // Runs must come in ascending order without overlap, or the subtraction wraps. Runs of 3
      // units at 10 and 1 at 20 store the gaps 10 and 7.
      PutVarint(&runs, r.first - end);
      PutVarint(&runs, (uint64_t(r.count) << 2) | (mini ? kMiniBit : 0) | (r.clear ? kClearBit : 0));
      end = uint64_t(r.first) + r.count;
      ++count;
    }
  }
  // A 512-byte sector leaves 512 - 32 - 8 = 472 bytes for runs. Beyond that none is stored: the
  // count stays 0 and only the flag tells.
  const bool complete = !incomplete && runs.size() <= sector_size - kRunsAt - kChecksumSize;
  Store32(out + kFlagsAt, complete ? 0 : kIncomplete);
  if (complete) {
    Store32(out + kRunCountAt, count);
    std::memcpy(out + kRunsAt, runs.data(), runs.size());
  }
  Store64(out + sector_size - kChecksumSize, Fnv1a(out, sector_size - kChecksumSize));
}

bool CommitRecord::Decode(const uint8_t* header, const uint8_t* in, size_t sector_size, bool checked) {
  if (std::memcmp(in, kMagic, sizeof kMagic) != 0) return false;
  if (!checked) {
    if (Load64(in + sector_size - kChecksumSize) != Fnv1a(in, sector_size - kChecksumSize)) return false;
    if (Load64(in + kHeaderHashAt) != Fnv1a(header, kHeaderSize)) return false;
  }
  sequence = Load64(in + kSequenceAt);
  incomplete = (Load32(in + kFlagsAt) & kIncomplete) != 0;
  sectors.Clear();
  minis.Clear();
  const uint32_t runs = Load32(in + kRunCountAt);
  const size_t end = sector_size - kChecksumSize;
  size_t at = kRunsAt;
  uint64_t unit_end[2] = {0, 0};
  for (uint32_t i = 0; i < runs; ++i) {
    uint64_t gap = 0, word = 0;
    // A failure here leaves the record partly filled, so callers must drop it, as LoadRecord does
    // with its local one.
    if (!GetVarint(in, end, &at, &gap) || !GetVarint(in, end, &at, &word)) return false;
    const bool mini = (word & kMiniBit) != 0;
    const uint64_t first = unit_end[mini] + gap, count = word >> 2;
    if (first + count > kMaxRegSect || count == 0) return false;
    (mini ? minis : sectors)
        .AddRun(uint32_t(first), uint32_t(count), (word & kClearBit) != 0 ? HeldContent::kClear : HeldContent::kKeep);
    unit_end[mini] = first + count;
  }
  sectors.Normalize();
  minis.Normalize();
  return true;
}

}  // namespace cfb::internal
