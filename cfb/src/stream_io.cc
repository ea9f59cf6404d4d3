// Stream contents: the two allocation spaces (regular sectors and mini sectors), chains, and
// reading, writing and resizing with copy-on-write of every unit the last commit still uses.
#include <algorithm>
#include <cstring>

#include "engine.h"
#include "spaces.h"

namespace cfb {

using namespace internal;

// ---- Mini FAT and mini stream ----

uint32_t Engine::MiniNext(uint32_t m) {
  uint32_t idx = m >> eshift_;
  if (idx >= header_.num_minifat_sectors) return kFreeSect;
  return Load32(MetaBytes(minifat_, idx) + 4 * (m & (epsect_ - 1)));
}

uint32_t Engine::MiniCommittedNext(uint32_t m) {
  uint32_t idx = m >> eshift_;
  if (idx >= committed_.num_minifat_sectors) return kFreeSect;
  return Load32(CommittedSector(MetaPhys(minifat_, idx)) + 4 * (m & (epsect_ - 1)));
}

void Engine::MiniSetNext(uint32_t m, uint32_t v) {
  uint32_t idx = m >> eshift_;
  while (header_.num_minifat_sectors <= idx) {
    MetaMutable(minifat_, header_.num_minifat_sectors, 0xFF);
    ++header_.num_minifat_sectors;
  }
  auto& sector = MetaMutable(minifat_, idx, 0xFF);
  Store32(sector.data() + 4 * (m & (epsect_ - 1)), v);
}

// Mini sectors the mini stream can hold: its size says how many, a partial last one included (as
// the checker counts them), and the file bounds it.
uint64_t Engine::MiniLimit(uint64_t mini_stream_size) const {
  const uint64_t declared = mini_stream_size / kMiniSectorSize + (mini_stream_size % kMiniSectorSize ? 1 : 0);
  return std::min<uint64_t>(declared, uint64_t(num_sectors_) * (ssize_ / kMiniSectorSize));
}

MetaStream& Engine::Mini() {
  if (mini_stale_) {
    mini_.Reset(GetEntry(0).start);
    mini_stale_ = false;
  }
  return mini_;
}

uint64_t Engine::MiniCapacity() { return uint64_t(MetaLength(Mini())) * (ssize_ / kMiniSectorSize); }

uint32_t Engine::AllocMini() {
  uint64_t limit = MiniLimit(RootSize());
  while (!free_minis_.empty()) {
    uint32_t m = *free_minis_.begin();
    free_minis_.erase(free_minis_.begin());
    if (m < limit && !IsHeldMini(m) && MiniNext(m) == kFreeSect && MiniCommittedNext(m) == kFreeSect &&
        !IsUsed(true, m)) {
      MiniSetNext(m, kEndOfChain);
      return m;
    }
  }
  uint8_t work[4096], committed[4096];
  uint64_t m = mini_cursor_;
  while (m < limit) {
    uint32_t idx = uint32_t(m >> eshift_);
    uint64_t end = std::min<uint64_t>(uint64_t(idx + 1) * epsect_, limit);
    bool have_work = idx < header_.num_minifat_sectors;
    bool have_committed = idx < committed_.num_minifat_sectors;
    if (have_work) MetaRead(minifat_, idx, work);
    if (have_committed) ReadCommitted(MetaPhys(minifat_, idx), committed);
    for (; m < end; ++m) {
      uint32_t i = uint32_t(m & (epsect_ - 1));
      uint32_t w = have_work ? Load32(work + 4 * i) : kFreeSect;
      uint32_t c = have_committed ? Load32(committed + 4 * i) : kFreeSect;
      if (w == kFreeSect && c == kFreeSect && !IsHeldMini(uint32_t(m)) && !IsUsed(true, uint32_t(m))) {
        mini_cursor_ = uint32_t(m + 1);
        MiniSetNext(uint32_t(m), kEndOfChain);
        return uint32_t(m);
      }
    }
  }
  // Grow the mini stream by one mini sector, and its chain by a sector when it is full.
  m = limit;
  if (m >= kMaxRegSect) Throw(Code::kNoSpace, "the mini stream is full");
  // Past the mini stream's end the mini FAT marks nothing used; a mark there is not a free mini
  // sector.
  if (MiniNext(uint32_t(m)) != kFreeSect || MiniCommittedNext(uint32_t(m)) != kFreeSect || IsUsed(true, uint32_t(m)))
    Corrupt("mini sector " + std::to_string(m) + ", past the end of the mini stream, is marked used");
  while (MiniCapacity() <= m) {
    uint32_t s = AllocSector();
    dirty_[s].assign(ssize_, 0);
    AppendToChain(Mini(), s);
  }
  DirEntry root = GetEntry(0);
  root.start = Mini().start;
  root.size = (m + 1) * kMiniSectorSize;
  PutEntry(0, root);
  mini_cursor_ = uint32_t(m + 1);
  MiniSetNext(uint32_t(m), kEndOfChain);
  return uint32_t(m);
}

void Engine::ReleaseMini(uint32_t m) {
  if (MiniCommittedNext(m) != kFreeSect) {
    freed_mini_.push_back(m);
  } else {
    free_minis_.insert(m);
  }
  MiniSetNext(m, kFreeSect);
}

void Engine::ReadMini(uint32_t m, uint8_t* out) {
  uint64_t byte = uint64_t(m) * kMiniSectorSize;
  uint8_t buf[4096];
  ReadSector(MetaPhys(Mini(), uint32_t(byte >> shift_)), buf);
  std::memcpy(out, buf + (byte & (ssize_ - 1)), kMiniSectorSize);
}

void Engine::WriteMini(uint32_t m, const uint8_t* in) {
  uint64_t byte = uint64_t(m) * kMiniSectorSize;
  auto& sector = DirtySector(MetaPhys(Mini(), uint32_t(byte >> shift_)));
  std::memcpy(sector.data() + (byte & (ssize_ - 1)), in, kMiniSectorSize);
}

// ---- Chains ----

void Engine::MarkUsed(bool mini, uint32_t u, bool used) { (mini ? used_mini_ : used_regular_).Set(u, used); }

bool Engine::IsUsed(bool mini, uint32_t u) const { return (mini ? used_mini_ : used_regular_).Test(u); }

bool Engine::InMetaChain(uint32_t s) const {
  for (const MetaStream* m : {&dir_, &minifat_, &mini_})
    if (m->seen.Test(s)) return true;
  return false;
}

namespace {
uint64_t Units(uint64_t size, uint32_t unit) { return size / unit + (size % unit ? 1 : 0); }
}  // namespace

// Every chain of the file, walked whole before the first change of a session: afterwards every
// unit a chain reaches is marked (used_regular_, used_mini_ and the metadata chains' sets), so the
// allocators never hand one out. Two chains that share a unit, a stream chain that does not end at
// ENDOFCHAIN after its size, and a FAT or DIFAT sector that the FAT calls free are corruption: the
// file then refuses changes, while reads of what is intact go on. Done again after a rollback,
// which forgets what was marked.
void Engine::ClaimAll() {
  if (claimed_all_) return;
  LoadFullDifat();
  for (uint32_t k = 0; k < committed_.num_fat_sectors; ++k)
    if (CommittedNext(difat_[k]) == kFreeSect) Corrupt("FAT sector " + std::to_string(k) + " is marked free");
  for (uint32_t s : difat_locs_)
    if (CommittedNext(s) == kFreeSect) Corrupt("DIFAT sector " + std::to_string(s) + " is marked free");
  const uint32_t dir_sectors = MetaLength(dir_);
  MetaLength(minifat_);
  MetaLength(Mini());
  for (uint32_t s : minifat_.chain)
    if (dir_.seen.Test(s)) Corrupt("the mini FAT's chain runs into the directory's");
  for (uint32_t s : mini_.chain)
    if (dir_.seen.Test(s) || minifat_.seen.Test(s)) Corrupt("the mini stream's chain runs into metadata");
  RegularSpace regular(*this);
  MiniSpace minis(*this);
  const uint64_t entries = uint64_t(dir_sectors) * eps_dir_;
  for (uint64_t id = 0; id < entries; ++id) {
    const uint8_t* raw = EntryBytes(uint32_t(id));
    if (raw[0x42] != uint8_t(EntryType::kStream)) continue;
    const uint64_t size = committed_.major_version == 3 ? Load32(raw + 0x78) : Load64(raw + 0x78);
    if (size == 0) continue;
    Space& sp = size < kMiniStreamCutoff ? static_cast<Space&>(minis) : regular;
    const std::vector<uint32_t> chain = WalkChain(sp, uint32_t(id), Load32(raw + 0x74), Units(size, sp.unit()));
    if (sp.Next(chain.back()) != kEndOfChain)
      Corrupt("the chain of entry " + std::to_string(id) + " does not end after its size");
    // Claimed whole: no longer listed (see WalkChain), so that the list stays as small as what
    // the session changes.
    walked_.erase(uint64_t(id) << 1 | (sp.mini() ? 1 : 0));
  }
  claimed_all_ = true;
}

// The first count units of the chain of entry owner. Loops, units outside the space, and units
// that another chain met in this session already holds are corruption.
std::vector<uint32_t> Engine::WalkChain(Space& sp, uint32_t owner, uint32_t start, uint64_t count) {
  uint64_t limit = sp.limit();
  if (count > limit) Corrupt("stream size " + std::to_string(count) + " units exceeds the file");
  // Memory grows with the units actually met, never with the count a size claims: a loop is
  // caught at its first repeated unit.
  std::vector<uint32_t> chain;
  SparseBitmap met;
  uint32_t x = start;
  for (uint64_t i = 0; i < count; ++i) {
    if (x >= limit) Corrupt("stream chain ends early or leaves the file");
    if (met.Test(x)) Corrupt("stream chain loops");
    met.Set(x, true);
    chain.push_back(x);
    x = sp.Next(x);
  }
  const bool mini = sp.mini();
  // Once every chain is claimed, one met for the first time is marked already, however long.
  auto [slot, fresh] = walked_.try_emplace(uint64_t(owner) << 1 | (mini ? 1 : 0), 0);
  if (fresh && claimed_all_) slot->second = UINT64_MAX;
  uint64_t& known = slot->second;
  for (uint64_t i = known; i < chain.size(); ++i) {
    if (IsUsed(mini, chain[i]) || (!mini && InMetaChain(chain[i])))
      Corrupt("the chain of entry " + std::to_string(owner) + " runs into " + (mini ? "mini sector " : "sector ") +
              std::to_string(chain[i]) + ", which another chain holds");
    MarkUsed(mini, chain[i], true);
  }
  known = std::max<uint64_t>(known, chain.size());
  return chain;
}

void Engine::Walked(Space& sp, uint32_t owner, uint64_t units) {
  uint64_t key = uint64_t(owner) << 1 | (sp.mini() ? 1 : 0);
  // With every chain claimed, an owner not listed counts as walked whole: a freed chain stays
  // listed, at 0.
  if (units || claimed_all_) walked_[key] = units; else walked_.erase(key);
}

void Engine::FreeChain(Space& sp, uint32_t owner, uint32_t start, uint64_t count) {
  for (uint32_t u : WalkChain(sp, owner, start, count)) sp.Release(u);
  Walked(sp, owner, 0);
}

// Writes n bytes (zeros when data is null) at offset into the units of e, which end up holding
// new_size bytes; every unit that the last commit uses is copied to a fresh one first.
void Engine::WriteUnits(Space& sp, DirEntry& e, uint64_t offset, const uint8_t* data, size_t n,
                        uint64_t new_size) {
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
  for (uint64_t i = first; i <= last && (n || new_size); ++i) {
    const bool existing = i < old_units;
    if (existing) {
      sp.Read(chain[i], buf.data());
      uint64_t valid = std::min<uint64_t>(unit, e.size - i * unit);
      std::memset(buf.data() + valid, 0, unit - valid);
    } else {
      std::memset(buf.data(), 0, unit);
    }
    uint64_t lo = std::max(offset, i * unit), hi = std::min(end, (i + 1) * uint64_t(unit));
    if (lo < hi) {
      if (data) std::memcpy(buf.data() + (lo - i * unit), data + (lo - offset), hi - lo);
      else std::memset(buf.data() + (lo - i * unit), 0, hi - lo);
    }
    if (!existing) {
      chain.push_back(sp.Alloc());
      changed = std::min(changed, i);
    } else if (!sp.Fresh(chain[i])) {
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
      uint32_t want = i + 1 < chain.size() ? chain[i + 1] : kEndOfChain;
      if (sp.Next(chain[i]) != want) sp.SetNext(chain[i], want);
    }
  }
  e.start = chain.empty() ? kEndOfChain : chain[0];
  e.size = new_size;
  Walked(sp, e.id, chain.size());
}

void Engine::ShrinkUnits(Space& sp, DirEntry& e, uint64_t new_size) {
  const uint32_t unit = sp.unit();
  const uint64_t old_units = Units(e.size, unit), new_units = Units(new_size, unit);
  std::vector<uint32_t> chain = WalkChain(sp, e.id, e.start, old_units);
  for (uint64_t i = new_units; i < old_units; ++i) sp.Release(chain[i]);
  chain.resize(size_t(new_units));
  Walked(sp, e.id, new_units);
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

// The mini stream's sectors that mini sectors first..last of a chain lie in, and that are neither
// cached nor changed, read into the cache in one call when they lie close together, as a small
// record's usually do.
void Engine::PrefetchContainers(const std::vector<uint32_t>& chain, uint64_t first, uint64_t last) {
  constexpr uint32_t kMaxSpan = 32;
  std::vector<uint32_t> wanted;
  for (uint64_t i = first; i <= last; ++i) {
    const uint32_t s = MetaPhys(Mini(), uint32_t((uint64_t(chain[i]) * kMiniSectorSize) >> shift_));
    if (s >= committed_sectors_ || IsZero(s) || dirty_.count(s) || cache_.Find(s)) continue;
    if (wanted.empty() || wanted.back() != s) wanted.push_back(s);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (wanted.size() < 2 || wanted.back() - wanted.front() >= kMaxSpan) return;
  const size_t span = size_t(wanted.back() - wanted.front() + 1) << shift_;
  std::vector<uint8_t> bytes(span);
  size_t got = 0;
  Check(file_->ReadAt(SectorOffset(wanted.front()), bytes.data(), span, &got));
  for (uint32_t s : wanted) {
    const size_t at = size_t(s - wanted.front()) << shift_;
    if (at + ssize_ > got) break;
    cache_.Put(s, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + ssize_));
  }
}

size_t Engine::ReadEntry(const DirEntry& e, uint64_t offset, void* buf, size_t n) {
  if (offset >= e.size || n == 0) return 0;
  n = size_t(std::min<uint64_t>(n, e.size - offset));
  const bool mini = e.size < kMiniStreamCutoff;
  RegularSpace regular(*this);
  MiniSpace minis(*this);
  Space& sp = mini ? static_cast<Space&>(minis) : regular;
  const uint32_t unit = sp.unit();
  if (Units(e.size, unit) > sp.limit()) Corrupt("stream size exceeds the file");
  const uint64_t first = offset / unit, last = (offset + n - 1) / unit;
  std::vector<uint32_t> chain = WalkChain(sp, e.id, e.start, last + 1);
  if (mini) PrefetchContainers(chain, first, last);
  uint8_t* out = static_cast<uint8_t*>(buf);
  std::vector<uint8_t> tmp(unit);
  for (uint64_t i = first; i <= last;) {
    uint64_t lo = std::max(offset, i * unit), hi = std::min(offset + n, (i + 1) * uint64_t(unit));
    if (!mini && lo == i * unit && hi == (i + 1) * uint64_t(unit) && !dirty_.count(chain[i]) &&
        !IsZero(chain[i]) && chain[i] < committed_sectors_) {
      // A run of whole, contiguous, unchanged sectors: one read.
      uint64_t j = i + 1;
      while (j <= last && chain[j] == chain[j - 1] + 1 && !dirty_.count(chain[j]) && !IsZero(chain[j]) &&
             chain[j] < committed_sectors_ && (j + 1) * uint64_t(unit) <= offset + n)
        ++j;
      size_t len = size_t((j - i) * unit), got = 0;
      Check(file_->ReadAt(SectorOffset(chain[i]), out + (lo - offset), len, &got));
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

// Gives e the content, moving it between the mini stream and regular sectors as its size says.
void Engine::Rewrite(DirEntry& e, const std::vector<uint8_t>& content) {
  FreeContent(e);
  if (content.empty()) return;
  RegularSpace regular(*this);
  MiniSpace minis(*this);
  Space& sp = content.size() < kMiniStreamCutoff ? static_cast<Space&>(minis) : regular;
  WriteUnits(sp, e, 0, content.data(), content.size(), content.size());
}

// ---- Stream operations ----

// A size is given out only when the stream's chain holds it: a host sizes its buffer by it.
uint64_t Engine::StreamSize(uint32_t id) {
  const DirEntry e = GetEntry(id);
  if (e.type != uint8_t(EntryType::kStream) || e.size == 0) return e.size;
  RegularSpace regular(*this);
  MiniSpace minis(*this);
  Space& sp = e.size < kMiniStreamCutoff ? static_cast<Space&>(minis) : regular;
  const uint64_t units = Units(e.size, sp.unit());
  if (units > sp.limit()) Corrupt("stream size exceeds the file");
  auto known = walked_.find(uint64_t(id) << 1 | (sp.mini() ? 1 : 0));
  const bool checked = known == walked_.end() ? claimed_all_ : known->second >= units;
  if (!checked) WalkChain(sp, id, e.start, units);
  return e.size;
}

size_t Engine::StreamRead(uint32_t id, uint64_t offset, void* buf, size_t n) {
  return ReadEntry(GetEntry(id), offset, buf, n);
}

// The largest stream a file of this version can hold: below 2 GB for version 3 (header, FAT and
// directory take their share), below 2^32 sectors for version 4.
uint64_t Engine::MaxStreamSize() const {
  if (committed_.major_version == 3) return kMaxV3FileSize - 4 * uint64_t(ssize_);
  return (uint64_t(kMaxRegSect) - 4) * ssize_;
}

void Engine::StreamWrite(uint32_t id, uint64_t offset, const void* data, size_t n) {
  if (n == 0) return;
  if (offset > MaxStreamSize() || n > MaxStreamSize() - offset)
    Throw(Code::kNoSpace, "the stream would pass the format's size limit");
  DirEntry e = GetEntry(id);
  const uint64_t new_size = std::max<uint64_t>(e.size, offset + n);
  const bool was_mini = e.size < kMiniStreamCutoff, mini = new_size < kMiniStreamCutoff;
  if (e.size > 0 && was_mini != mini) {
    std::vector<uint8_t> content(size_t(new_size), 0);
    ReadEntry(e, 0, content.data(), size_t(e.size));
    std::memcpy(content.data() + offset, data, n);
    Rewrite(e, content);
  } else {
    RegularSpace regular(*this);
    MiniSpace minis(*this);
    Space& sp = mini ? static_cast<Space&>(minis) : regular;
    WriteUnits(sp, e, offset, static_cast<const uint8_t*>(data), n, new_size);
  }
  PutEntry(id, e);
}

void Engine::StreamResize(uint32_t id, uint64_t size) {
  if (size > MaxStreamSize()) Throw(Code::kNoSpace, "the stream would pass the format's size limit");
  DirEntry e = GetEntry(id);
  if (size == e.size) return;
  const bool was_mini = e.size < kMiniStreamCutoff, mini = size < kMiniStreamCutoff;
  if (e.size > 0 && size > 0 && was_mini != mini) {
    std::vector<uint8_t> content(size_t(size), 0);
    ReadEntry(e, 0, content.data(), size_t(std::min(size, e.size)));
    Rewrite(e, content);
  } else if (size == 0) {
    FreeContent(e);
  } else {
    RegularSpace regular(*this);
    MiniSpace minis(*this);
    Space& sp = mini ? static_cast<Space&>(minis) : regular;
    if (size > e.size) WriteUnits(sp, e, e.size, nullptr, size_t(size - e.size), size);
    else ShrinkUnits(sp, e, size);
  }
  PutEntry(id, e);
}

}  // namespace cfb
