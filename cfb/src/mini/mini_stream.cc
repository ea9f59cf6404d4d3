// The mini FAT and the mini stream (mini_stream.h).
#include <algorithm>
#include <cstring>
#include <map>

#include "mini/mini_stream.h"

#include "error.h"

namespace cfb::internal {

uint32_t MiniStream::Next(uint32_t m) {
  return Cursor([this](uint32_t idx) { return minifat_.Bytes(idx); }).Next(m);
}

uint32_t MiniStream::CommittedNext(uint32_t m) {
  auto committed = [this](uint32_t idx) { return sectors_.Committed(minifat_.Phys(idx)); };
  return MiniFatCursor(fat_.entry_shift(), sectors_.committed().num_minifat_sectors, committed).Next(m);
}

void MiniStream::FreeInBoth(uint32_t first, uint64_t end, std::vector<uint32_t>* out) {
  uint8_t work[kMaxSectorSize], committed[kMaxSectorSize];
  for (uint64_t m = first; m < end;) {
    const uint32_t idx = uint32_t(m >> fat_.entry_shift());
    const uint64_t stop = std::min<uint64_t>(uint64_t(idx + 1) << fat_.entry_shift(), end);
    const bool have_work = idx < sectors_.header().num_minifat_sectors;
    const bool have_committed = idx < sectors_.committed().num_minifat_sectors;
    if (have_work) minifat_.Read(idx, work);
    if (have_committed) sectors_.ReadCommitted(minifat_.Phys(idx), committed);
    for (; m < stop; ++m) {
      const uint32_t i = uint32_t(m & (fat_.entries_per_sector() - 1));
      if ((have_work && Load32(work + 4 * i) != kFreeSect) ||
          (have_committed && Load32(committed + 4 * i) != kFreeSect))
        continue;
      out->push_back(uint32_t(m));
    }
  }
}

void MiniStream::SetNext(uint32_t m, uint32_t v) {
  uint32_t idx = m >> fat_.entry_shift();
  while (sectors_.header().num_minifat_sectors <= idx) {
    minifat_.Mutable(sectors_.header().num_minifat_sectors, 0xFF);
    ++sectors_.header().num_minifat_sectors;
  }
  auto& sector = minifat_.Mutable(idx, 0xFF);
  Store32(sector.data() + 4 * (m & (fat_.entries_per_sector() - 1)), v);
}

// Mini sectors the mini stream can hold: its size says how many, a partial last one included (as
// the checker counts them), and the file bounds it.
uint64_t MiniStream::Limit(uint64_t mini_stream_size) const {
  const uint64_t declared = mini_stream_size / kMiniSectorSize + (mini_stream_size % kMiniSectorSize ? 1 : 0);
  return std::min<uint64_t>(declared, uint64_t(sectors_.count()) * (sectors_.sector_size() / kMiniSectorSize));
}

SectorChain& MiniStream::Container() {
  if (stale_) {
    container_.Reset(directory_.GetEntry(0).start);
    stale_ = false;
  }
  return container_;
}

uint64_t MiniStream::Capacity() { return uint64_t(Container().Length()) * (sectors_.sector_size() / kMiniSectorSize); }

uint32_t MiniStream::Alloc() {
  uint64_t limit = Limit(RootSize());
  uint32_t known = 0;
  auto fits = [&](uint32_t u) {
    return u < limit && MayTake(
                            u, [&] { return Next(u); }, [&] { return CommittedNext(u); });
  };
  if (free_.TakeKnown([](uint32_t) { return false; }, fits, &known)) {
    SetNext(known, kEndOfChain);
    return known;
  }
  const uint32_t cursor = free_.cursor();
  uint64_t m = cursor;
  // A scan past the cursor's own mini FAT sector reads the committed mini FAT in blocks of its
  // own, without pushing them through the sector cache (a new process may scan much of it).
  const uint32_t ahead = std::max<uint32_t>(1, (256u << 10) >> sectors_.shift());
  std::vector<uint8_t> block;  // committed mini FAT sectors block_first onwards
  uint32_t block_first = 0, block_count = 0;
  while (m < limit) {
    const uint32_t idx = uint32_t(m >> fat_.entry_shift());
    const uint64_t end = std::min<uint64_t>(uint64_t(idx + 1) * fat_.entries_per_sector(), limit);
    const bool have_work = idx < sectors_.header().num_minifat_sectors;
    const bool have_committed = idx < sectors_.committed().num_minifat_sectors;
    const uint8_t* committed = nullptr;
    const uint8_t* work = nullptr;
    if (have_committed) {
      const uint32_t phys = minifat_.Phys(idx);
      if (m == cursor) {
        committed = sectors_.Committed(phys);
      } else {
        if (idx - block_first >= block_count) {
          minifat_.Walk(uint64_t(idx) + ahead - 1);
          block_count = uint32_t(std::min<uint64_t>(
              {ahead, sectors_.committed().num_minifat_sectors - idx, minifat_.walked().size() - idx}));
          block_first = idx;
          block.resize(size_t(block_count) << sectors_.shift());
          sectors_.ReadCommittedRun(minifat_.walked().data() + idx, block_count, block.data());
        }
        committed = block.data() + (size_t(idx - block_first) << sectors_.shift());
      }
      // A sector the transaction has not touched reads as it is committed.
      if (have_work && !minifat_.ChangedBytes(idx) && sectors_.IsCleanCommitted(phys)) work = committed;
    }
    if (have_work && !work) work = minifat_.Bytes(idx);
    for (; m < end; ++m) {
      const uint32_t i = uint32_t(m & (fat_.entries_per_sector() - 1));
      const uint32_t w = have_work ? Load32(work + 4 * i) : kFreeSect;
      const uint32_t c = have_committed ? Load32(committed + 4 * i) : kFreeSect;
      if (!MayTake(uint32_t(m), w, c)) continue;
      // The other free mini sectors of this mini FAT sector are listed, so that the next mini
      // sectors of the record come without a scan.
      for (uint64_t u = m + 1; u < end; ++u) {
        const uint32_t j = uint32_t(u & (fat_.entries_per_sector() - 1));
        if (MayTake(uint32_t(u), have_work ? Load32(work + 4 * j) : kFreeSect,
                    have_committed ? Load32(committed + 4 * j) : kFreeSect))
          free_.Add(uint32_t(u));
      }
      free_.ScannedTo(uint32_t(end));
      SetNext(uint32_t(m), kEndOfChain);
      return uint32_t(m);
    }
  }
  // Grow the mini stream by one mini sector, and its chain by a sector when it is full.
  m = limit;
  if (m >= kMaxRegSect) Throw(Code::kNoSpace, "the mini stream is full");
  // Past the mini stream's end no chain may lead: every chain was claimed before this change, and
  // one running past the end is damage. A stray mark another writer left there in the mini FAT
  // (the checker notes it) holds nothing, and growing overwrites it.
  if (alloc_.reached().Test(true, uint32_t(m)))
    Corrupt("mini sector " + std::to_string(m) + ", past the end of the mini stream, is on a chain");
  while (Capacity() <= m) {
    uint32_t s = alloc_.AllocSector();
    sectors_.dirty()[s].assign(sectors_.sector_size(), 0);
    Container().Append(s);
  }
  DirEntry root = directory_.GetEntry(0);
  root.start = Container().start();
  root.size = (m + 1) * kMiniSectorSize;
  directory_.PutEntry(0, root);
  free_.ScannedTo(uint32_t(m + 1));
  SetNext(uint32_t(m), kEndOfChain);
  return uint32_t(m);
}

void MiniStream::Release(uint32_t m) {
  if (CommittedNext(m) != kFreeSect) {
    sectors_.changes().FreedMini(m);
  } else {
    free_.Add(m);
  }
  SetNext(m, kFreeSect);
}

void MiniStream::Read(uint32_t m, uint8_t* out) {
  uint64_t byte = uint64_t(m) * kMiniSectorSize;
  uint8_t buf[kMaxSectorSize];
  sectors_.Read(Container().Phys(uint32_t(byte >> sectors_.shift())), buf);
  std::memcpy(out, buf + (byte & (sectors_.sector_size() - 1)), kMiniSectorSize);
}

void MiniStream::Write(uint32_t m, const uint8_t* in) {
  uint64_t byte = uint64_t(m) * kMiniSectorSize;
  auto& sector = sectors_.Dirty(Container().Phys(uint32_t(byte >> sectors_.shift())));
  std::memcpy(sector.data() + (byte & (sectors_.sector_size() - 1)), in, kMiniSectorSize);
}

// Overwrites free mini sectors (ascending) with zeros where they lie, without reading their
// containers: they are free space, so a write of part of a sector cannot tear anything. Runs that
// touch go out in one call. Returns how many of them, from the first, it cleared.
size_t MiniStream::Clear(const std::vector<uint32_t>& minis) {
  struct Span {
    uint64_t at;
    uint32_t bytes;
    size_t first;  // index in minis of its first mini sector
  };
  std::vector<Span> spans;
  std::map<uint32_t, uint32_t> cleared;  // container -> mini sectors cleared in it
  for (size_t i = 0; i < minis.size(); ++i) {
    const uint64_t byte = uint64_t(minis[i]) * kMiniSectorSize;
    const uint32_t phys = Container().Phys(uint32_t(byte >> sectors_.shift()));
    const uint32_t within = uint32_t(byte & (sectors_.sector_size() - 1));
    if (auto* cached = sectors_.cache().FindMutable(phys)) std::memset(cached->data() + within, 0, kMiniSectorSize);
    ++cleared[phys];
    const uint64_t at = sectors_.Offset(phys) + within;
    if (!spans.empty() && spans.back().at + spans.back().bytes == at && spans.back().bytes < (1u << 20))
      spans.back().bytes += kMiniSectorSize;
    else spans.push_back({at, kMiniSectorSize, i});
  }
  std::vector<uint8_t> none;
  for (const Span& span : spans) {
    if (none.size() < span.bytes) none.assign(span.bytes, 0);
    if (!sectors_.file()->WriteAt(span.at, none.data(), span.bytes).ok()) {
      sectors_.cache().Clear();  // what the cache says of the rest may not be what the file holds
      return span.first;
    }
  }
  // A container cleared whole is known without reading it: the next small record placed there
  // finds it in the cache.
  const uint32_t per_container = sectors_.sector_size() / kMiniSectorSize;
  for (const auto& [phys, count] : cleared)
    if (count == per_container) sectors_.cache().Put(phys, std::vector<uint8_t>(sectors_.sector_size(), 0));
  return minis.size();
}

void MiniStream::Revert() {
  minifat_.Reset(sectors_.committed().first_minifat_sector);
  container_.Reset(kEndOfChain);
  stale_ = true;
  ForgetFree();
}

MiniStream::Hint MiniStream::TakeHint() {
  Hint h;
  h.free = free_.TakeHint();
  h.minifat = minifat_.TakeHint();
  if (!stale_) h.container = container_.TakeHint();
  return h;
}

void MiniStream::UseHint(Hint h) {
  minifat_.UseHint(std::move(h.minifat));
  // The mini stream starts where the root entry says; a hint of another start is dropped once
  // the root is read (UseRoot).
  container_.UseHintAndStart(std::move(h.container));
  free_.UseHint(std::move(h.free));
}

}  // namespace cfb::internal
