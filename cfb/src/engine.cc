// Opening and creating files, sectors, the FAT and the DIFAT, and sector allocation.
#include "engine.h"

#include <algorithm>
#include <cstring>

#include "cfb/name.h"
#include "open_hints.h"

namespace cfb {

using namespace internal;

Engine::Engine(Env* env, std::string path, std::unique_ptr<File> file, const Options& options,
               bool read_only)
    : env_(env),
      path_(std::move(path)),
      file_(std::move(file)),
      options_(options),
      read_only_(read_only),
      cache_(std::max<size_t>(options.cache_bytes / 512, 64)) {}

Engine::~Engine() { SaveHints(); }

// Called as the object closes: hands what it learned to the next open of the same file.
void Engine::SaveHints() noexcept {
  if (changed_ || failed_ || tainted_ || !loaded_ || !file_) return;
  try {
    SaveHintsOrThrow();
  } catch (...) {
    // Nothing learned is kept; the next open learns it again.
  }
}

void Engine::SaveHintsOrThrow() {
  OpenHints h;
  if (file_->IdentityIsRacy()) return;
  h.identity = file_->Identity();
  if (h.identity.empty()) return;
  committed_.Serialize(h.header.data());
  h.sequence = sequence_;
  h.alloc_cursor = alloc_cursor_;
  h.mini_cursor = mini_cursor_;
  h.free_sectors = std::move(free_sectors_);
  h.free_minis = std::move(free_minis_);
  h.entry_cursor = entry_cursor_;
  auto keep = [](MetaStream& m, ChainHint* c) {
    c->start = m.start;
    c->complete = m.complete;
    c->chain = std::move(m.chain);
    c->seen = std::move(m.seen);
  };
  keep(dir_, &h.dir);
  keep(minifat_, &h.minifat);
  if (!mini_stale_) keep(mini_, &h.mini);
  h.difat = difat_;
  h.difat_locs = difat_locs_;
  h.difat_full = difat_full_;
  h.tree_facts = std::move(tree_facts_);
  h.cache = std::move(cache_);
  h.nodes = std::move(nodes_);
  h.used_regular = std::move(used_regular_);
  h.used_mini = std::move(used_mini_);
  h.walked = std::move(walked_);
  h.claimed_all = claimed_all_;
  HintCache::Instance().Put(std::move(h));
}

void Engine::RestoreHints(const uint8_t header[kHeaderSize]) {
  std::array<uint8_t, kHeaderSize> bytes;
  std::memcpy(bytes.data(), header, kHeaderSize);
  std::optional<OpenHints> h = HintCache::Instance().Take(file_->Identity(), bytes, sequence_);
  if (!h) return;
  auto take = [](ChainHint& c, MetaStream* m) {
    if (c.start != m->start) return;
    m->chain = std::move(c.chain);
    m->seen = std::move(c.seen);
    m->complete = c.complete;
  };
  take(h->dir, &dir_);
  take(h->minifat, &minifat_);
  // The mini stream starts where the root entry says; a hint of another start is dropped once
  // the root is read.
  mini_.start = h->mini.start;
  take(h->mini, &mini_);
  if (h->difat_full && h->difat.size() == committed_.num_fat_sectors) {
    difat_ = std::move(h->difat);
    difat_locs_ = std::move(h->difat_locs);
    difat_full_ = true;
  }
  tree_facts_ = std::move(h->tree_facts);
  cache_ = std::move(h->cache);
  nodes_ = std::move(h->nodes);
  used_regular_ = std::move(h->used_regular);
  used_mini_ = std::move(h->used_mini);
  walked_ = std::move(h->walked);
  claimed_all_ = h->claimed_all;
  alloc_cursor_ = h->alloc_cursor;
  mini_cursor_ = h->mini_cursor;
  free_sectors_ = std::move(h->free_sectors);
  free_minis_ = std::move(h->free_minis);
  entry_cursor_ = h->entry_cursor;
}

std::unique_ptr<Engine> Engine::Open(Env* env, const std::string& path, OpenMode mode,
                                     const Options& options) {
  std::unique_ptr<File> file;
  Check(env->Open(path, mode, &file));
  std::unique_ptr<Engine> e(new Engine(env, path, std::move(file), options, mode == OpenMode::kReadOnly));
  e->LoadHeader();
  return e;
}

std::unique_ptr<Engine> Engine::Create(Env* env, const std::string& path, const Options& options,
                                       bool replace) {
  if (options.major_version != 3 && options.major_version != 4)
    Throw(Code::kInvalidArgument, "major version must be 3 or 4");
  // The empty file: header, one FAT sector (sector 0) and one directory sector (sector 1) holding
  // the root entry, written in a single call.
  const uint32_t shift = options.major_version == 3 ? 9 : 12;
  const uint32_t ssize = 1u << shift;
  std::vector<uint8_t> image(3 * size_t(ssize), 0);
  Header h;
  h.major_version = options.major_version;
  h.sector_shift = uint16_t(shift);
  h.num_fat_sectors = 1;
  h.first_dir_sector = 1;
  h.num_dir_sectors = options.major_version == 4 ? 1 : 0;
  h.difat[0] = 0;
  h.Serialize(image.data());
  uint8_t* fat = image.data() + ssize;
  std::memset(fat, 0xFF, ssize);
  Store32(fat, kFatSect);
  Store32(fat + 4, kEndOfChain);
  uint8_t* dir = image.data() + 2 * size_t(ssize);
  DirEntry root;
  root.name = u"Root Entry";
  root.type = uint8_t(EntryType::kRoot);
  root.color = Color::kBlack;
  root.start = kEndOfChain;
  root.Serialize(dir);
  DirEntry unused;
  for (uint32_t i = 1; i < ssize / kDirEntrySize; ++i) unused.Serialize(dir + i * kDirEntrySize);
  // Written in one piece, and for a new file atomically: a crash never leaves a file that later
  // opens refuse.
  std::unique_ptr<File> file;
  // Synced in every mode before it gets its name: a power cut never leaves a named file that
  // holds less than this.
  Check(replace ? env->CreateWith(path, image.data(), image.size(), true, &file)
                : env->CreateNewWith(path, image.data(), image.size(), true, &file));
  std::unique_ptr<Engine> e(new Engine(env, path, std::move(file), options, false));
  e->LoadHeader();
  e->sync_before_write_ = false;  // the new file was synced: its header is the one on disk
  return e;
}

void Engine::LoadHeader() {
  uint64_t size = 0;
  Check(file_->Size(&size));
  uint8_t buf[kHeaderSize];
  size_t got = 0;
  if (size < kHeaderSize) Throw(Code::kNotCompoundFile, path_ + ": too short for a compound file");
  Check(file_->ReadAt(0, buf, kHeaderSize, &got));
  if (got < kHeaderSize || std::memcmp(buf, kSignature, 8) != 0)
    Throw(Code::kNotCompoundFile, path_ + ": no compound-file signature");
  Header h;
  h.Parse(buf);
  if (Load16(buf + 0x1C) != 0xFFFE) Corrupt("bad byte order mark");
  if (!((h.major_version == 3 && h.sector_shift == 9) || (h.major_version == 4 && h.sector_shift == 12)))
    Corrupt("unsupported version " + std::to_string(h.major_version) + " with sector shift " +
            std::to_string(h.sector_shift));
  if (h.mini_sector_shift != 6) Corrupt("bad mini sector shift");
  if (h.mini_stream_cutoff != kMiniStreamCutoff) Corrupt("bad mini stream cutoff");
  shift_ = h.sector_shift;
  ssize_ = 1u << shift_;
  epsect_ = ssize_ / 4;
  eshift_ = shift_ - 2;
  zero_sector_.assign(ssize_, 0);
  eps_dir_ = ssize_ / kDirEntrySize;
  // A last sector that is not padded still counts.
  uint64_t body = size > ssize_ ? size - ssize_ : 0;
  uint64_t sectors = (body + ssize_ - 1) >> shift_;
  committed_sectors_ = uint32_t(std::min<uint64_t>(sectors, kMaxRegSect));
  num_sectors_ = committed_sectors_;
  if (h.num_fat_sectors == 0 || h.num_fat_sectors > committed_sectors_) Corrupt("bad FAT sector count");
  if (h.num_difat_sectors > committed_sectors_) Corrupt("bad DIFAT sector count");
  if (h.first_dir_sector >= committed_sectors_) Corrupt("directory starts outside the file");
  committed_ = h;
  header_ = h;
  difat_.clear();
  for (uint32_t k = 0; k < std::min(h.num_fat_sectors, kHeaderDifatEntries); ++k) {
    if (h.difat[k] >= committed_sectors_) Corrupt("FAT sector " + std::to_string(k) + " outside the file");
    difat_.push_back(h.difat[k]);
  }
  difat_full_ = h.num_fat_sectors <= kHeaderDifatEntries;
  difat_locs_.clear();
  dir_.Reset(h.first_dir_sector);
  minifat_.Reset(h.first_minifat_sector);
  mini_.Reset(kEndOfChain);
  LoadRecord(buf);
  // Before the root is read, so that its sector comes from what an earlier open cached.
  RestoreHints(buf);
  DirEntry root = GetEntry(0);
  if (root.type != uint8_t(EntryType::kRoot)) Corrupt("entry 0 is not the root");
  if (mini_.start != root.start) mini_.Reset(root.start);
  loaded_ = true;
  if (!read_only_ && h.major_version == 3 && size > kMaxV3FileSize) Corrupt("version 3 file above 2 GB");
}

// ---- Sectors ----

bool Engine::IsRangeLock(uint32_t s) const {
  uint64_t off = SectorOffset(s);
  return off <= kRangeLockOffset && kRangeLockOffset < off + ssize_;
}

void Engine::ValidSector(uint32_t s, const char* what) const {
  if (s >= num_sectors_) Corrupt(std::string(what) + " refers to sector " + std::to_string(s) + " outside the file");
}

const uint8_t* Engine::CommittedSector(uint32_t s) {
  if (s >= committed_sectors_) Corrupt("sector " + std::to_string(s) + " outside the file");
  if (const auto* hit = cache_.Find(s)) return hit->data();
  std::vector<uint8_t> data(ssize_, 0);
  size_t got = 0;
  Check(file_->ReadAt(SectorOffset(s), data.data(), ssize_, &got));
  return cache_.Put(s, std::move(data))->data();
}

void Engine::ReadCommitted(uint32_t s, uint8_t* out) { std::memcpy(out, CommittedSector(s), ssize_); }

void Engine::SetZero(uint32_t s, bool zero) {
  if (zero) {
    if (zero_.size() <= s) zero_.resize(std::max<size_t>(size_t(s) + 1, zero_.size() * 2));
    zero_[s] = true;
  } else if (s < zero_.size()) {
    zero_[s] = false;
  }
}

void Engine::ReadSector(uint32_t s, uint8_t* out) {
  auto it = dirty_.find(s);
  if (IsZero(s)) {
    std::memset(out, 0, ssize_);
  } else if (it != dirty_.end()) {
    std::memcpy(out, it->second.data(), ssize_);
  } else if (s >= committed_sectors_) {
    std::memset(out, 0, ssize_);
  } else {
    ReadCommitted(s, out);
  }
}

std::vector<uint8_t>& Engine::DirtySector(uint32_t s) {
  auto it = dirty_.find(s);
  if (it != dirty_.end()) return it->second;
  std::vector<uint8_t> data(ssize_);
  ReadSector(s, data.data());
  changed_ = true;
  auto& slot = dirty_.emplace(s, std::move(data)).first->second;
  SetZero(s, false);
  return slot;
}

// ---- FAT and DIFAT ----

void Engine::LoadFullDifat() {
  if (difat_full_) return;
  const uint32_t nfat = committed_.num_fat_sectors;
  const uint32_t per = epsect_ - 1;
  std::vector<uint8_t> buf(ssize_);
  std::vector<uint32_t> locs;
  std::vector<uint32_t> seen;
  uint32_t loc = committed_.first_difat_sector;
  std::vector<uint32_t> entries(difat_.begin(), difat_.end());
  while (entries.size() < nfat) {
    if (loc >= committed_sectors_) Corrupt("DIFAT chain ends before all FAT sectors are listed");
    if (locs.size() >= committed_sectors_) Corrupt("DIFAT chain loops");
    locs.push_back(loc);
    ReadCommitted(loc, buf.data());
    for (uint32_t i = 0; i < per && entries.size() < nfat; ++i) {
      uint32_t f = Load32(buf.data() + 4 * i);
      if (f >= committed_sectors_) Corrupt("FAT sector " + std::to_string(entries.size()) + " outside the file");
      entries.push_back(f);
    }
    loc = Load32(buf.data() + 4 * per);
  }
  seen = locs;
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) Corrupt("DIFAT chain loops");
  // Keep what the transaction appended (pending FAT sectors) after the committed ones.
  for (size_t k = committed_.num_fat_sectors; k < difat_.size(); ++k) entries.push_back(difat_[k]);
  for (size_t k = 0; k < std::min<size_t>(difat_.size(), nfat); ++k) entries[k] = difat_[k];
  difat_ = std::move(entries);
  difat_locs_ = std::move(locs);
  difat_full_ = true;
}

uint32_t Engine::FatSectorLoc(uint32_t k) {
  if (k >= difat_.size()) LoadFullDifat();
  if (k >= difat_.size()) Corrupt("FAT index out of range");
  return difat_[k];
}

uint32_t Engine::CommittedNext(uint32_t s) {
  uint32_t k = s >> eshift_;
  // Past the committed end of the file nothing is in use, whatever another writer left there.
  if (k >= committed_.num_fat_sectors || s >= committed_sectors_) return kFreeSect;
  auto old = fat_old_loc_.find(k);
  uint32_t loc = old != fat_old_loc_.end() ? old->second : FatSectorLoc(k);
  return Load32(CommittedSector(loc) + 4 * (s & (epsect_ - 1)));
}

uint32_t Engine::Next(uint32_t s) {
  uint32_t k = s >> eshift_;
  auto it = fat_dirty_.find(k);
  if (it != fat_dirty_.end()) return it->second[s & (epsect_ - 1)];
  return CommittedNext(s);
}

void Engine::SetNext(uint32_t s, uint32_t v) {
  uint32_t k = s >> eshift_;
  auto it = fat_dirty_.find(k);
  if (it == fat_dirty_.end()) {
    std::vector<uint32_t> entries(epsect_, kFreeSect);
    if (k < committed_.num_fat_sectors) {
      uint8_t buf[4096];
      ReadCommitted(FatSectorLoc(k), buf);
      for (uint32_t i = 0; i < epsect_ && uint64_t(k) * epsect_ + i < committed_sectors_; ++i)
        entries[i] = Load32(buf + 4 * i);
    }
    if (k >= header_.num_fat_sectors) {
      // The FAT grows; the new FAT sectors get their places at commit.
      LoadFullDifat();
      while (header_.num_fat_sectors <= k) {
        difat_.push_back(kFreeSect);
        ++header_.num_fat_sectors;
        if (header_.num_fat_sectors - 1 != k) fat_dirty_.emplace(header_.num_fat_sectors - 1,
                                                                 std::vector<uint32_t>(epsect_, kFreeSect));
      }
    }
    it = fat_dirty_.emplace(k, std::move(entries)).first;
  }
  it->second[s & (epsect_ - 1)] = v;
  changed_ = true;
}

// For metadata placed by a commit: a free sector whose own FAT entry lies in a FAT sector the
// commit rewrites anyway, so that placing it does not make yet another FAT sector move.
uint32_t Engine::AllocSectorForMetadata() {
  // Right after the last one placed, when that is free: adjacent sectors go out in one write.
  if (last_meta_ != kNoStream) {
    const uint32_t s = last_meta_ + 1;
    auto it = free_sectors_.find(s);
    if (it != free_sectors_.end() && fat_dirty_.count(s >> eshift_)) {
      free_sectors_.erase(it);
      if (Allocatable(s)) {
        SetNext(s, kEndOfChain);
        return last_meta_ = s;
      }
    }
  }
  last_meta_ = PlaceMetadata();
  return last_meta_;
}

uint32_t Engine::PlaceMetadata() {
  for (const auto& [k, entries] : fat_dirty_) {
    const uint64_t lo = uint64_t(k) * epsect_, hi = lo + epsect_;
    for (auto it = free_sectors_.lower_bound(uint32_t(lo)); it != free_sectors_.end() && *it < hi;) {
      uint32_t s = *it;
      it = free_sectors_.erase(it);
      if (s < num_sectors_ && !IsRangeLock(s) && !IsHeld(s) && entries[s & (epsect_ - 1)] == kFreeSect &&
          CommittedNext(s) == kFreeSect && !Reached(s)) {
        SetNext(s, kEndOfChain);
        return s;
      }
    }
  }
  return AllocSector();
}

// Free in the committed state and in the transaction's, and inside the file: a sector that can
// take new content without touching the last commit.
bool Engine::Allocatable(uint32_t s) {
  return s < num_sectors_ && !IsRangeLock(s) && !IsHeld(s) && Next(s) == kFreeSect && CommittedNext(s) == kFreeSect &&
         !Reached(s);
}

uint32_t Engine::AllocSector() {
  while (!free_sectors_.empty()) {
    uint32_t s = *free_sectors_.begin();
    free_sectors_.erase(free_sectors_.begin());
    if (Allocatable(s)) {
      SetNext(s, kEndOfChain);
      return s;
    }
  }
  uint8_t buf[4096];
  uint32_t s = alloc_cursor_;
  while (s < num_sectors_) {
    uint32_t k = s >> eshift_;
    uint32_t end = std::min<uint32_t>((k + 1) * epsect_, num_sectors_);
    auto it = fat_dirty_.find(k);
    bool committed_fat = k < committed_.num_fat_sectors;
    if (committed_fat) {
      auto old = fat_old_loc_.find(k);
      ReadCommitted(old != fat_old_loc_.end() ? old->second : FatSectorLoc(k), buf);
    }
    for (; s < end; ++s) {
      uint32_t i = s & (epsect_ - 1);
      uint32_t committed = committed_fat && s < committed_sectors_ ? Load32(buf + 4 * i) : kFreeSect;
      uint32_t working = it != fat_dirty_.end() ? it->second[i] : committed;
      if (working == kFreeSect && committed == kFreeSect && !IsRangeLock(s) && !IsHeld(s) && !Reached(s)) {
        alloc_cursor_ = s + 1;
        SetNext(s, kEndOfChain);
        return s;
      }
    }
  }
  return AppendSector();
}

uint32_t Engine::AppendSector() {
  uint32_t s = num_sectors_;
  if (IsRangeLock(s)) ++s;
  if (s >= kMaxRegSect) Throw(Code::kNoSpace, "the file has reached the format's sector limit");
  if (committed_.major_version == 3 && SectorOffset(s) + ssize_ > kMaxV3FileSize)
    Throw(Code::kNoSpace, "a version 3 file cannot grow past 2 GB");
  num_sectors_ = s + 1;
  alloc_cursor_ = num_sectors_;
  SetNext(s, kEndOfChain);
  return s;
}

// count consecutive free sectors for metadata that is rewritten whole on every commit (the DIFAT),
// so that it goes out in one write: the first such run among the known free sectors, else new
// sectors at the end of the file when nothing past the known ones is free. kNoStream when neither.
uint32_t Engine::AllocRun(uint32_t count) {
  // The set may hold sectors no longer free: a run of ids is checked only once it is long enough.
  uint32_t start = 0, length = 0, looked = 0;
  for (auto it = free_sectors_.begin(); it != free_sectors_.end() && ++looked <= 4096; ++it) {
    if (length && *it == start + length) {
      ++length;
    } else {
      start = *it;
      length = 1;
    }
    if (length < count) continue;
    // ids start + length - count .. start + length - 1: the last count of the run so far.
    const uint32_t first = start + length - count;
    uint32_t bad = kNoStream;
    for (uint32_t i = count; i-- > 0;) {
      if (!Allocatable(first + i)) {
        bad = first + i;
        break;
      }
    }
    if (bad == kNoStream) {
      for (uint32_t i = 0; i < count; ++i) {
        free_sectors_.erase(first + i);
        SetNext(first + i, kEndOfChain);
      }
      return first;
    }
    // A run can only start after the unusable id.
    start = bad + 1;
    length = *it >= start ? *it - bad : 0;
  }
  if (alloc_cursor_ < num_sectors_) return kNoStream;
  const uint32_t first = num_sectors_ + (IsRangeLock(num_sectors_) ? 1 : 0);
  for (uint32_t i = 0; i < count; ++i) {
    if (IsRangeLock(first + i)) return kNoStream;
  }
  for (uint32_t i = 0; i < count; ++i) AppendSector();
  return first;
}

void Engine::ReleaseSector(uint32_t s, bool clear) {
  if (CommittedNext(s) != kFreeSect) {
    (clear ? freed_ : freed_quiet_).push_back(s);
  } else {
    dirty_.erase(s);
    free_sectors_.insert(s);
  }
  SetZero(s, false);
  SetNext(s, kFreeSect);
}

// ---- Chains of regular sectors ----

void Engine::Walk(MetaStream& m, uint64_t idx) {
  while (m.chain.size() <= idx && !m.complete) {
    uint32_t next = m.chain.empty() ? m.start : Next(m.chain.back());
    if (next == kEndOfChain || (m.chain.empty() && next == kFreeSect)) {
      m.complete = true;
      break;
    }
    if (next >= num_sectors_) Corrupt("chain refers to sector " + std::to_string(next) + " outside the file");
    if (m.seen.Test(next)) Corrupt("sector chain loops at sector " + std::to_string(next));
    if (IsUsed(false, next)) Corrupt("a metadata chain runs into sector " + std::to_string(next) + " of a stream");
    m.chain.push_back(next);
    m.seen.Set(next, true);
  }
}

uint32_t Engine::MetaPhys(MetaStream& m, uint32_t idx) {
  Walk(m, idx);
  if (idx >= m.chain.size()) Corrupt("sector chain is shorter than its contents need");
  return m.chain[idx];
}

uint32_t Engine::MetaLength(MetaStream& m) {
  Walk(m, UINT64_MAX);
  return uint32_t(m.chain.size()) + m.appended;
}

// The bytes of a sector of a chain as the transaction sees them, where they are: valid until the
// next change of the sector cache or of the transaction's sectors.
const uint8_t* Engine::MetaBytes(MetaStream& m, uint32_t idx) {
  auto it = m.dirty.find(idx);
  if (it != m.dirty.end()) return it->second.data();
  const uint32_t s = MetaPhys(m, idx);
  auto d = dirty_.find(s);
  if (d != dirty_.end()) return d->second.data();
  if (IsZero(s) || s >= committed_sectors_) return zero_sector_.data();
  return CommittedSector(s);
}

void Engine::MetaRead(MetaStream& m, uint32_t idx, uint8_t* out) { std::memcpy(out, MetaBytes(m, idx), ssize_); }

std::vector<uint8_t>& Engine::MetaMutable(MetaStream& m, uint32_t idx, uint8_t fill) {
  auto it = m.dirty.find(idx);
  if (it != m.dirty.end()) return it->second;
  std::vector<uint8_t> data(ssize_, fill);
  Walk(m, idx);
  if (idx < m.chain.size()) {
    ReadSector(m.chain[idx], data.data());
  } else if (idx == m.chain.size() + m.appended) {
    ++m.appended;
  } else {
    Corrupt("metadata chain would get a gap");
  }
  changed_ = true;
  return m.dirty.emplace(idx, std::move(data)).first->second;
}

void Engine::MetaPlace(MetaStream& m, bool private_data) {
  if (m.dirty.empty()) return;
  // The links around every changed sector must be known before it moves.
  if (m.appended) MetaLength(m); else Walk(m, uint64_t(m.dirty.rbegin()->first) + 1);
  for (auto& [idx, content] : m.dirty) {
    uint32_t p = AllocSectorForMetadata();
    m.seen.Set(p, true);
    meta_written_.push_back(p);
    if (idx < m.chain.size()) {
      m.seen.Set(m.chain[idx], false);
      ReleaseSector(m.chain[idx], private_data);
      m.chain[idx] = p;
    } else {
      m.chain.push_back(p);
    }
    dirty_[p] = std::move(content);
  }
  for (auto& [idx, content] : m.dirty) {
    (void)content;
    uint32_t want = idx + 1 < m.chain.size() ? m.chain[idx + 1] : kEndOfChain;
    SetNext(m.chain[idx], want);
    if (idx > 0) SetNext(m.chain[idx - 1], m.chain[idx]);
  }
  m.start = m.chain.empty() ? kEndOfChain : m.chain[0];
  m.appended = 0;
  m.dirty.clear();
}

void Engine::AppendToChain(MetaStream& m, uint32_t s) {
  MetaLength(m);
  if (m.chain.empty()) {
    m.start = s;
  } else {
    SetNext(m.chain.back(), s);
  }
  SetNext(s, kEndOfChain);
  m.seen.Set(s, true);
  m.chain.push_back(s);
}

}  // namespace cfb
