// The engine's commit record byte by byte, for tests that doctor one as another writer, or a
// damaged disk, could leave it: the sector that the header's transaction signature field names
// (its id + 1). Written from the layout the engine documents, not from its code:
//   0   "cfbComm2"
//   8   sequence number (64 bits)
//   16  FNV-1a hash of the 512-byte header it belongs to
//   24  flags (bit 0: incomplete)
//   28  number of runs
//   32  the runs, two varints each: the gap from the end of the run before in the same space,
//       and count << 2 | mini << 1 | clear; regular runs first
//   last 8 bytes: FNV-1a of everything before them
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace cfbtest {

struct RecordRun {
  uint32_t first = 0, count = 0;
  bool mini = false, clear = false;
};

struct RawCommitRecord {
  uint64_t sequence = 0;
  uint64_t header_hash = 0;
  uint32_t flags = 0;
  std::vector<RecordRun> runs;  // regular runs first, each space in ascending order
};

inline uint64_t Fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

inline uint64_t HeaderHash(const uint8_t* header) { return Fnv1a(header, 512); }

// The id of the sector holding the record the header names; false when it names none.
inline bool RecordSectorOf(const uint8_t* header, uint32_t* sector) {
  uint32_t field = 0;
  std::memcpy(&field, header + 0x34, 4);
  if (field == 0) return false;
  *sector = field - 1;
  return true;
}

inline std::vector<uint8_t> EncodeCommitRecord(const RawCommitRecord& r, size_t sector_size) {
  std::vector<uint8_t> out(sector_size, 0);
  auto put = [&](size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = uint8_t(v >> (8 * i));
  };
  std::memcpy(out.data(), "cfbComm2", 8);
  put(8, r.sequence, 8);
  put(16, r.header_hash, 8);
  put(24, r.flags, 4);
  put(28, r.runs.size(), 4);
  size_t at = 32;
  auto varint = [&](uint64_t v) {
    do {
      if (at >= sector_size - 8) throw std::logic_error("the runs do not fit in the record");
      out[at++] = uint8_t((v & 0x7F) | (v >= 0x80 ? 0x80 : 0));
      v >>= 7;
    } while (v != 0);
  };
  uint64_t end[2] = {0, 0};
  for (const RecordRun& run : r.runs) {
    varint(run.first - end[run.mini]);
    varint(uint64_t(run.count) << 2 | (run.mini ? 2 : 0) | (run.clear ? 1 : 0));
    end[run.mini] = uint64_t(run.first) + run.count;
  }
  put(sector_size - 8, Fnv1a(out.data(), sector_size - 8), 8);
  return out;
}

// The sequence number and header hash of a record the engine wrote (the runs are not read).
inline RawCommitRecord DecodeRecordFields(const uint8_t* sector) {
  RawCommitRecord r;
  std::memcpy(&r.sequence, sector + 8, 8);
  std::memcpy(&r.header_hash, sector + 16, 8);
  std::memcpy(&r.flags, sector + 24, 4);
  return r;
}

}  // namespace cfbtest
