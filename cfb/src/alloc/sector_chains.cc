// Chains of regular sectors that hold metadata (the directory, the mini FAT) or the mini stream,
// walked as far as needed and changed copy-on-write.
#include <algorithm>
#include <cstring>

#include "alloc/sector_chains.h"

#include "alloc/fat_cursor.h"

#include "error.h"

namespace cfb::internal {

void SectorChains::Walk(MetaStream& m, uint64_t idx) {
  if (m.complete || m.chain.size() > idx) return;
  FatCursor fat(fat_, sectors_);
  while (m.chain.size() <= idx && !m.complete) {
    uint32_t next = m.chain.empty() ? m.start : fat.Next(m.chain.back());
    if (next == kEndOfChain || (m.chain.empty() && next == kFreeSect)) {
      m.complete = true;
      break;
    }
    if (next >= sectors_.count()) Corrupt("chain refers to sector " + std::to_string(next) + " outside the file");
    if (m.seen.Test(next)) Corrupt("sector chain loops at sector " + std::to_string(next));
    if (alloc_.reached().Test(false, next))
      Corrupt("a metadata chain runs into sector " + std::to_string(next) + " of a stream");
    m.chain.push_back(next);
    m.seen.Set(next, true);
  }
}

uint32_t SectorChains::MetaPhys(MetaStream& m, uint32_t idx) {
  Walk(m, idx);
  if (idx >= m.chain.size()) Corrupt("sector chain is shorter than its contents need");
  return m.chain[idx];
}

uint32_t SectorChains::MetaLength(MetaStream& m) {
  Walk(m, UINT64_MAX);
  return uint32_t(m.chain.size()) + m.appended;
}

// The bytes of a sector of a chain as the transaction sees them, where they are: valid until the
// next change of the sector cache or of the transaction's sectors.
const uint8_t* SectorChains::MetaBytes(MetaStream& m, uint32_t idx) {
  auto it = m.dirty.find(idx);
  if (it != m.dirty.end()) return it->second.data();
  const uint32_t s = MetaPhys(m, idx);
  auto d = sectors_.dirty().find(s);
  if (d != sectors_.dirty().end()) return d->second.data();
  if (sectors_.IsZero(s) || s >= sectors_.committed_count()) return sectors_.zero_sector().data();
  return sectors_.Committed(s);
}

void SectorChains::MetaRead(MetaStream& m, uint32_t idx, uint8_t* out) { std::memcpy(out, MetaBytes(m, idx), sectors_.sector_size()); }

std::vector<uint8_t>& SectorChains::MetaMutable(MetaStream& m, uint32_t idx, uint8_t fill) {
  auto it = m.dirty.find(idx);
  if (it != m.dirty.end()) return it->second;
  std::vector<uint8_t> data(sectors_.sector_size(), fill);
  Walk(m, idx);
  if (idx < m.chain.size()) {
    sectors_.Read(m.chain[idx], data.data());
  } else if (idx == m.chain.size() + m.appended) {
    ++m.appended;
  } else {
    Corrupt("metadata chain would get a gap");
  }
  sectors_.MarkChanged();
  return m.dirty.emplace(idx, std::move(data)).first->second;
}

void SectorChains::MetaPlace(MetaStream& m, OldCopies old) {
  if (m.dirty.empty()) return;
  // The links around every changed sector must be known before it moves.
  if (m.appended) MetaLength(m); else Walk(m, uint64_t(m.dirty.rbegin()->first) + 1);
  for (auto& [idx, content] : m.dirty) {
    // The old copy is freed first: that changes the FAT sector that covers it, and a new copy
    // placed in that FAT sector's range changes no other.
    uint32_t near = kNoStream;
    if (idx < m.chain.size()) {
      near = m.chain[idx];
      m.seen.Set(near, false);
      alloc_.ReleaseSector(near, old == OldCopies::kClear);
    }
    const uint32_t p = alloc_.AllocSectorForMetadata(near);
    m.seen.Set(p, true);
    sectors_.changes().WroteMetadata(p);
    if (idx < m.chain.size()) {
      m.chain[idx] = p;
    } else {
      m.chain.push_back(p);
    }
    sectors_.dirty()[p] = std::move(content);
  }
  for (auto& [idx, content] : m.dirty) {
    (void)content;
    uint32_t want = idx + 1 < m.chain.size() ? m.chain[idx + 1] : kEndOfChain;
    fat_.SetNext(m.chain[idx], want);
    if (idx > 0) fat_.SetNext(m.chain[idx - 1], m.chain[idx]);
  }
  m.start = m.chain.empty() ? kEndOfChain : m.chain[0];
  m.appended = 0;
  m.dirty.clear();
}

void SectorChains::AppendToChain(MetaStream& m, uint32_t s) {
  MetaLength(m);
  if (m.chain.empty()) {
    m.start = s;
  } else {
    fat_.SetNext(m.chain.back(), s);
  }
  fat_.SetNext(s, kEndOfChain);
  m.seen.Set(s, true);
  m.chain.push_back(s);
}

}  // namespace cfb::internal
