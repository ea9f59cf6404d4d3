// Stream contents in either space (streams/space.h): reading, writing and resizing with copy-on-write of
// every unit the last commit still uses.
#include <algorithm>
#include <cstring>

#include "error.h"
#include "streams/spaces.h"

namespace cfb::internal {

// Writes n bytes (zeros when data is null) at offset into the units of e, which end up holding
// new_size bytes; every unit that the last commit uses is copied to a fresh one first.
void Streams::WriteUnits(Space& sp, DirEntry& e, uint64_t offset, const uint8_t* data, size_t n, uint64_t new_size) {
  const uint32_t unit = sp.unit();
  const uint64_t old_units = Units(e.size, unit);
  std::vector<uint32_t> chain = old_units ? WalkChain(sp, e.id, e.start, old_units) : std::vector<uint32_t>{};
  const uint64_t end = offset + n;
  uint64_t first = std::min(offset / unit, old_units);
  // Growing past a partly filled last unit rewrites it too, so its tail reads as zeros.
  if (offset > e.size && e.size % unit) first = std::min(first, old_units - 1);
  const uint64_t last = n ? (end - 1) / unit : (new_size ? (new_size - 1) / unit : 0);
  std::vector<uint8_t> buf(unit);
  uint64_t changed = UINT64_MAX;
  // Whole fresh units linked as they were taken, in runs: [direct_from, direct_to).
  uint64_t direct_from = 0, direct_to = 0;
  for (uint64_t i = first; i <= last && (n || new_size); ++i) {
    const bool existing = i < old_units;
    // A long stretch of whole fresh regular sectors goes from data to the file without a copy.
    if (!existing && data && !sp.mini() && i * unit >= offset && i == chain.size() &&
        (end / unit - i) * unit >= SectorFile::kStreamBytes) {
      const uint64_t whole = end / unit - i;
      WriteFreshRuns(chain, whole, data + (i * unit - offset));
      changed = std::min(changed, i);
      direct_from = i;
      direct_to = i + whole;
      i = direct_to - 1;
      continue;
    }
    uint64_t lo = std::max(offset, i * unit), hi = std::min(end, (i + 1) * uint64_t(unit));
    const bool whole = data && lo == i * unit && hi == (i + 1) * uint64_t(unit);
    if (existing && !whole) {
      sp.Read(chain[i], buf.data());
      uint64_t valid = std::min<uint64_t>(unit, e.size - i * unit);
      std::memset(buf.data() + valid, 0, unit - valid);
    } else if (!whole) {
      std::memset(buf.data(), 0, unit);
    }
    if (lo < hi) {
      if (data) std::memcpy(buf.data() + (lo - i * unit), data + (lo - offset), hi - lo);
      else std::memset(buf.data() + (lo - i * unit), 0, hi - lo);
    }
    if (!existing) {
      chain.push_back(sp.Alloc());
      changed = std::min(changed, i);
    } else if (!sp.FreeWhenCommitted(chain[i])) {
      uint32_t fresh = sp.Alloc();
      sp.Release(chain[i]);
      chain[i] = fresh;
      changed = std::min(changed, i);
    }
    sp.Write(chain[i], buf.data());
  }
  if (changed != UINT64_MAX) {
    uint64_t from = changed ? changed - 1 : 0;
    uint64_t to = std::min<uint64_t>(last, chain.size() - 1);
    for (uint64_t i = from; i <= to; ++i) {
      if (i >= direct_from && i + 1 < direct_to) continue;  // linked as its run was taken
      uint32_t want = i + 1 < chain.size() ? chain[i + 1] : kEndOfChain;
      if (sp.Next(chain[i]) != want) sp.SetNext(chain[i], want);
    }
  }
  e.start = chain.empty() ? kEndOfChain : chain[0];
  e.size = new_size;
  NoteWalked(sp, e.id, chain.size());
}

void Streams::WriteFreshRuns(std::vector<uint32_t>& chain, uint64_t count, const uint8_t* data) {
  const uint32_t per_run = uint32_t(SectorFile::kDirectRunBytes >> sectors_.shift());
  for (uint64_t done = 0; done < count;) {
    uint32_t got = 0;
    const uint32_t s = alloc_.AllocDataRun(uint32_t(std::min<uint64_t>(count - done, per_run)), &got);
    alloc_.reached().MarkRun(false, s, got);
    if (!chain.empty()) fat_.SetNext(chain.back(), s);
    for (uint32_t k = 0; k < got; ++k) chain.push_back(s + k);
    sectors_.WriteDirect(s, got, data + (done << sectors_.shift()));
    done += got;
  }
}

void Streams::ShrinkUnits(Space& sp, DirEntry& e, uint64_t new_size) {
  const uint32_t unit = sp.unit();
  const uint64_t old_units = Units(e.size, unit), new_units = Units(new_size, unit);
  std::vector<uint32_t> chain = WalkChain(sp, e.id, e.start, old_units);
  for (uint64_t i = new_units; i < old_units; ++i) sp.Release(chain[i]);
  chain.resize(size_t(new_units));
  NoteWalked(sp, e.id, new_units);
  if (new_units == 0) {
    e.start = kEndOfChain;
    e.size = 0;
    return;
  }
  sp.SetNext(chain.back(), kEndOfChain);
  e.size = new_size;
  if (new_size % unit) {
    // Clear the cut-off bytes of the last unit, so they neither linger nor come back on growth.
    DirEntry copy = e;
    copy.size = new_size;
    WriteUnits(sp, copy, new_size, nullptr, 0, new_size);
    e = copy;
  }
}

// A small record's bytes go from the file straight into the caller's buffer, the pieces that lie
// back to back in the file (mini sectors in a run, in container sectors next to each other) in
// one read each; only pieces of sectors the transaction changed, or that are cached, are copied
// from where they are. Record data stays out of the sector cache: it holds the metadata that the
// next lookups need, which a host's reads of many records would push out.
void Streams::ReadMini(const std::vector<uint32_t>& chain, uint64_t offset, uint8_t* out, size_t n) {
  struct Piece {
    uint64_t at;  // in the file
    size_t len;
    uint8_t* to;
  };
  std::vector<Piece> pieces;
  const uint32_t mask = sectors_.sector_size() - 1;
  const uint64_t first = offset / kMiniSectorSize, last = (offset + n - 1) / kMiniSectorSize;
  // The container sector of the mini sector before, and how it reads: a run of mini sectors
  // mostly stays in one.
  uint64_t at_index = UINT64_MAX;
  uint32_t s = 0;
  bool clean = false;
  const std::vector<uint8_t>* cached = nullptr;
  for (uint64_t i = first; i <= last; ++i) {
    const uint64_t lo = std::max(offset, i * kMiniSectorSize), hi = std::min(offset + n, (i + 1) * kMiniSectorSize);
    const uint64_t byte = uint64_t(chain[i]) * kMiniSectorSize + (lo - i * kMiniSectorSize);
    if (byte >> sectors_.shift() != at_index) {
      at_index = byte >> sectors_.shift();
      s = mini_.Container().Phys(uint32_t(at_index));
      clean = sectors_.IsCleanCommitted(s);
      cached = clean ? sectors_.cache().Find(s) : nullptr;
    }
    const size_t within = size_t(byte & mask), len = size_t(hi - lo);
    uint8_t* to = out + (lo - offset);
    if (!clean) {
      uint8_t buf[kMaxSectorSize];
      sectors_.Read(s, buf);
      std::memcpy(to, buf + within, len);
    } else if (cached) {
      std::memcpy(to, cached->data() + within, len);
    } else if (!pieces.empty() && pieces.back().at + pieces.back().len == sectors_.Offset(s) + within &&
               pieces.back().to + pieces.back().len == to) {
      pieces.back().len += len;
    } else {
      pieces.push_back({sectors_.Offset(s) + within, len, to});
    }
  }
  for (const Piece& p : pieces) {
    size_t got = 0;
    Check(sectors_.file()->ReadAt(p.at, p.to, p.len, &got));
    if (got < p.len) std::memset(p.to + got, 0, p.len - got);  // past the end of the file: zeros
  }
}

size_t Streams::ReadEntry(const DirEntry& e, uint64_t offset, void* buf, size_t n) {
  if (offset >= e.size || n == 0) return 0;
  n = size_t(std::min<uint64_t>(n, e.size - offset));
  const bool mini = e.size < kMiniStreamCutoff;
  Spaces spaces(*this);
  Space& sp = spaces.SpaceFor(e.size);
  const uint32_t unit = sp.unit();
  if (Units(e.size, unit) > sp.limit()) Corrupt("stream size exceeds the file");
  const uint64_t first = offset / unit, last = (offset + n - 1) / unit;
  std::vector<uint32_t> chain = WalkChain(sp, e.id, e.start, last + 1);
  uint8_t* out = static_cast<uint8_t*>(buf);
  if (mini) {
    ReadMini(chain, offset, out, n);
    return n;
  }
  std::vector<uint8_t> tmp(unit);
  for (uint64_t i = first; i <= last;) {
    uint64_t lo = std::max(offset, i * unit), hi = std::min(offset + n, (i + 1) * uint64_t(unit));
    if (!mini && lo == i * unit && hi == (i + 1) * uint64_t(unit) && sectors_.OnFile(chain[i])) {
      // A run of whole, contiguous sectors the file holds as they read: one read.
      uint64_t j = i + 1;
      while (j <= last && chain[j] == chain[j - 1] + 1 && sectors_.OnFile(chain[j]) &&
             (j + 1) * uint64_t(unit) <= offset + n)
        ++j;
      size_t len = size_t((j - i) * unit), got = 0;
      Check(sectors_.file()->ReadAt(sectors_.Offset(chain[i]), out + (lo - offset), len, &got));
      if (got < len) std::memset(out + (lo - offset) + got, 0, len - got);
      i = j;
      continue;
    }
    sp.Read(chain[i], tmp.data());
    std::memcpy(out + (lo - offset), tmp.data() + (lo - i * unit), hi - lo);
    ++i;
  }
  return n;
}

}  // namespace cfb::internal
