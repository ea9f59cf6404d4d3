// The file as sectors (sector_file.h).
#include "sectors/sector_file.h"

#include <algorithm>
#include <cstring>

#include "error.h"
#include "format.h"

namespace cfb::internal {

SectorFile::SectorFile(std::unique_ptr<File> file, size_t cache_sectors)
    : file_(std::move(file)), cache_(cache_sectors) {}

void SectorFile::SetGeometry(uint32_t shift, uint64_t file_size) {
  shift_ = shift;
  sector_size_ = 1u << shift_;
  zero_sector_.assign(sector_size_, 0);
  // A last sector that is not padded still counts.
  uint64_t body = file_size > sector_size_ ? file_size - sector_size_ : 0;
  uint64_t sectors = (body + sector_size_ - 1) >> shift_;
  committed_sectors_ = uint32_t(std::min<uint64_t>(sectors, kMaxRegSect));
  num_sectors_ = committed_sectors_;
}

bool SectorFile::IsRangeLock(uint32_t s) const {
  uint64_t off = Offset(s);
  return off <= kRangeLockOffset && kRangeLockOffset < off + sector_size_;
}

const uint8_t* SectorFile::Committed(uint32_t s) {
  if (s >= committed_sectors_) Corrupt("sector " + std::to_string(s) + " outside the file");
  if (const auto* hit = cache_.Find(s)) return hit->data();
  uint8_t data[kMaxSectorSize];
  size_t got = 0;
  Check(file_->ReadAt(Offset(s), data, sector_size_, &got));
  if (got < sector_size_) std::memset(data + got, 0, sector_size_ - got);
  return cache_.Put(s, data, sector_size_)->data();
}

void SectorFile::ReadCommitted(uint32_t s, uint8_t* out) { std::memcpy(out, Committed(s), sector_size_); }

void SectorFile::ReadCommittedRun(const uint32_t* ids, size_t n, uint8_t* out) {
  // In the order of the file, sectors a few apart come in one read, the ones between them with
  // it: a call costs more than the bytes of a gap. Metadata that commits placed one stretch at a
  // time lies in short stretches close to each other.
  const uint32_t max_gap = std::max<uint32_t>(1, (8u << 10) >> shift_);
  const size_t max_span = size_t(256) << 10 >> shift_;
  std::vector<std::pair<uint32_t, size_t>> order(n);
  for (size_t i = 0; i < n; ++i) {
    if (ids[i] >= committed_sectors_) Corrupt("sector " + std::to_string(ids[i]) + " outside the file");
    order[i] = {ids[i], i};
  }
  std::sort(order.begin(), order.end());
  std::vector<uint8_t> span;
  for (size_t i = 0; i < n;) {
    const uint32_t first = order[i].first;
    size_t j = i + 1;
    while (j < n && order[j].first - order[j - 1].first <= max_gap && order[j].first - first < max_span) ++j;
    const size_t bytes = size_t(order[j - 1].first - first + 1) << shift_;
    span.resize(bytes);
    size_t got = 0;
    Check(file_->ReadAt(Offset(first), span.data(), bytes, &got));
    if (got < bytes) std::memset(span.data() + got, 0, bytes - got);
    for (size_t k = i; k < j; ++k)
      std::memcpy(out + (order[k].second << shift_), span.data() + (size_t(order[k].first - first) << shift_),
                  sector_size_);
    i = j;
  }
}

void SectorFile::Prefetch(const uint32_t* ids, size_t n) {
  n = std::min(n, cache_.capacity());
  std::vector<uint32_t> want;
  want.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (ids[i] < committed_sectors_ && !cache_.FindMutable(ids[i])) want.push_back(ids[i]);
  }
  if (want.empty()) return;
  std::vector<uint8_t> bytes(want.size() << shift_);
  ReadCommittedRun(want.data(), want.size(), bytes.data());
  for (size_t i = 0; i < want.size(); ++i) cache_.Put(want[i], bytes.data() + (i << shift_), sector_size_);
}

void SectorFile::Mark(std::vector<bool>& marks, uint32_t s, bool on) {
  if (on) {
    if (marks.size() <= s) marks.resize(std::max<size_t>(size_t(s) + 1, marks.size() * 2));
    marks[s] = true;
  } else if (s < marks.size()) {
    marks[s] = false;
  }
}

void SectorFile::SetZero(uint32_t s, bool zero) { Mark(zero_, s, zero); }

void SectorFile::SetPending(uint32_t s, bool on) {
  const bool was = s < pending_.size() && pending_[s];
  if (was == on) return;
  Mark(pending_, s, on);
  if (on) {
    pending_ids_.push_back(s);
    ++pending_count_;
  } else {
    --pending_count_;
  }
}

void SectorFile::Read(uint32_t s, uint8_t* out) {
  // A sector's bytes in the write set come first: a freed streamed sector keeps its zero mark
  // when metadata takes it again.
  auto it = dirty_.find(s);
  if (it != dirty_.end()) {
    std::memcpy(out, it->second.data(), sector_size_);
  } else if (IsZero(s)) {
    std::memset(out, 0, sector_size_);
  } else if (IsStreamed(s)) {
    size_t got = 0;
    std::memset(out, 0, sector_size_);
    Check(file_->ReadAt(Offset(s), out, sector_size_, &got));
  } else if (s >= committed_sectors_) {
    std::memset(out, 0, sector_size_);
  } else {
    ReadCommitted(s, out);
  }
}

std::vector<uint8_t>& SectorFile::Dirty(uint32_t s) {
  auto it = dirty_.find(s);
  if (it != dirty_.end()) return it->second;
  std::vector<uint8_t> data(sector_size_);
  Read(s, data.data());
  changes_.MarkChanged();
  auto& slot = dirty_.emplace(s, std::move(data)).first->second;
  SetZero(s, false);
  SetPending(s, false);
  return slot;
}

void SectorFile::ReadData(uint32_t s, uint8_t* out) {
  if (!IsCleanCommitted(s)) return Read(s, out);
  // Stream data bypasses the cache, which is kept for metadata.
  size_t got = 0;
  std::memset(out, 0, sector_size_);
  Check(file_->ReadAt(Offset(s), out, sector_size_, &got));
}

void SectorFile::WriteData(uint32_t s, const uint8_t* in) {
  changes_.MarkChanged();
  // Zero-filled sectors (a stream grown by SetSize) are only marked: held bytes would cost as
  // much memory as the growth.
  if (std::all_of(in, in + sector_size_, [](uint8_t b) { return b == 0; })) {
    dirty_.erase(s);
    SetPending(s, false);
    SetZero(s, true);
    return;
  }
  SetZero(s, false);
  dirty_[s].assign(in, in + sector_size_);
  SetPending(s, true);
  if (pending_count_ << shift_ >= kStreamBytes) Stream();
}

void SectorFile::WriteDirect(uint32_t first, uint32_t count, const uint8_t* in) {
  if (count == 0) return;
  changes_.MarkChanged();
  if (owe_sync_) {
    Check(file_->Sync());
    owe_sync_ = false;
  }
  const uint32_t per_call = uint32_t(kDirectRunBytes >> shift_);
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(count - done, per_call);
    const uint32_t s = first + done;
    // Streamed before the write, so that a rollback clears whatever part of a failed one landed.
    NoteStreamed(s, n);
    Check(file_->WriteAt(Offset(s), in + (size_t(done) << shift_), size_t(n) << shift_));
    done += n;
  }
}

void SectorFile::NoteStreamed(uint32_t first, uint32_t count) {
  for (uint32_t s = first; s < first + count; ++s) {
    // A fresh sector holds no bytes in the write set; one streamed and freed before is marked zero.
    if (!dirty_.empty()) dirty_.erase(s);
    SetPending(s, false);
    SetZero(s, false);
    Mark(streamed_, s, true);
    if (s < committed_sectors_) cache_.Erase(s);
  }
  if (!streamed_runs_.empty() && streamed_runs_.back().first + streamed_runs_.back().second == first)
    streamed_runs_.back().second += count;
  else streamed_runs_.emplace_back(first, count);
}

void SectorFile::Discard(uint32_t s) {
  dirty_.erase(s);
  SetPending(s, false);
  SetZero(s, IsStreamed(s));
}

// Runs of adjacent sectors, each written from one buffer; a sector counts as streamed before its
// write, so that a rollback clears whatever part of a failed write landed.
void SectorFile::Stream() {
  std::sort(pending_ids_.begin(), pending_ids_.end());
  pending_ids_.erase(std::unique(pending_ids_.begin(), pending_ids_.end()), pending_ids_.end());
  std::vector<uint32_t> ids;
  ids.reserve(pending_ids_.size());
  for (uint32_t s : pending_ids_) {
    if (s < pending_.size() && pending_[s] && dirty_.count(s)) ids.push_back(s);
  }
  if (owe_sync_ && !ids.empty()) {
    Check(file_->Sync());
    owe_sync_ = false;
  }
  std::vector<uint8_t> run;
  run.reserve(std::min(ids.size() << shift_, kStreamRunBytes));
  for (size_t i = 0; i < ids.size();) {
    size_t j = i + 1;
    while (j < ids.size() && ids[j] == ids[j - 1] + 1 && (j - i) << shift_ < kStreamRunBytes) ++j;
    run.clear();
    for (size_t k = i; k < j; ++k) {
      const auto& bytes = dirty_[ids[k]];
      run.insert(run.end(), bytes.begin(), bytes.end());
      Mark(streamed_, ids[k], true);
      cache_.Erase(ids[k]);
    }
    if (!streamed_runs_.empty() && streamed_runs_.back().first + streamed_runs_.back().second == ids[i])
      streamed_runs_.back().second += uint32_t(j - i);
    else streamed_runs_.emplace_back(ids[i], uint32_t(j - i));
    Check(file_->WriteAt(Offset(ids[i]), run.data(), run.size()));
    for (size_t k = i; k < j; ++k) {
      dirty_.erase(ids[k]);
      SetPending(ids[k], false);
    }
    i = j;
  }
  pending_ids_.clear();
  pending_count_ = 0;
}

void SectorFile::DropStreamed() {
  if (streamed_runs_.empty()) return;
  uint64_t size = 0;
  const bool sized = file_->Size(&size).ok();
  const uint64_t committed_size = Offset(committed_sectors_);
  // Only what lies inside the committed state needs clearing: the rest is cut off below.
  const uint64_t limit = sized ? std::min(size, committed_size) : committed_size;
  // A sector streamed, freed and streamed again is cleared once; runs that meet are one.
  std::sort(streamed_runs_.begin(), streamed_runs_.end());
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // offset, end
  for (const auto& [first, count] : streamed_runs_) {
    const uint64_t at = Offset(first), end = std::min(Offset(first + count), limit);
    for (uint32_t s = first; s < first + count && s < committed_sectors_; ++s) cache_.Erase(s);
    if (at >= end) continue;
    if (!ranges.empty() && at <= ranges.back().second) ranges.back().second = std::max(ranges.back().second, end);
    else ranges.emplace_back(at, end);
  }
  // Long runs by a hole: a rollback of a large record writes next to nothing. Best effort, as
  // everything here: the sectors are free space either way.
  std::vector<uint8_t> zeros;
  for (const auto& [at, end] : ranges) {
    if (end - at >= kHoleBytes) {
      file_->ZeroRange(at, end - at).IgnoreError();
      continue;
    }
    zeros.assign(size_t(end - at), 0);
    file_->WriteAt(at, zeros.data(), zeros.size()).IgnoreError();
  }
  // What the transaction appended; a size unknown is cut all the same, which keeps every
  // committed sector.
  if (!sized || size > committed_size) file_->Truncate(committed_size).IgnoreError();
  streamed_runs_.clear();
}

// Writes the write set in offset order, one call per run of adjacent sectors. Runs a few sectors
// apart are joined by writing the sectors between them as they are: their committed bytes, from
// the cache, or zeros for a sector free before and after the commit. That changes nothing on
// disk, however much of the write lands, and saves calls where a commit's metadata lies scattered
// over a few pages.
void SectorFile::WriteRuns(const std::function<bool(uint32_t)>& free_to_fill) {
  std::vector<uint32_t> ids;
  ids.reserve(dirty_.size());
  for (const auto& [s, bytes] : dirty_) ids.push_back(s);
  for (size_t s = 0; s < zero_.size(); ++s) {
    if (zero_[s]) ids.push_back(uint32_t(s));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  constexpr uint32_t kMaxGap = 4;
  auto fill = [&](uint32_t g) -> const uint8_t* {
    if (g >= num_sectors_ || IsRangeLock(g)) return nullptr;
    if (g < committed_sectors_) {
      if (const auto* hit = cache_.Find(g)) return hit->data();
    }
    return free_to_fill(g) ? zero_sector_.data() : nullptr;
  };
  std::vector<uint8_t> run;
  for (size_t i = 0; i < ids.size();) {
    run.clear();
    auto append = [&](uint32_t s) {
      auto it = dirty_.find(s);
      if (it == dirty_.end()) {
        run.resize(run.size() + sector_size_, 0);
      } else {
        run.insert(run.end(), it->second.begin(), it->second.end());
      }
    };
    append(ids[i]);
    size_t j = i + 1;
    while (j < ids.size() && run.size() < (size_t(256) << shift_)) {
      const uint32_t gap = ids[j] - ids[j - 1] - 1;
      if (gap > kMaxGap) break;
      const size_t before = run.size();
      bool filled = true;
      for (uint32_t g = ids[j - 1] + 1; g < ids[j] && filled; ++g) {
        const uint8_t* bytes = fill(g);
        if (bytes) run.insert(run.end(), bytes, bytes + sector_size_);
        else filled = false;
      }
      if (!filled) {
        run.resize(before);
        break;
      }
      append(ids[j]);
      ++j;
    }
    Check(file_->WriteAt(Offset(ids[i]), run.data(), run.size()));
    i = j;
  }
}

// Overwrites free sectors (ascending) with zeros, in runs. Returns how many of them, from the
// first, it cleared: a failed write ends it.
size_t SectorFile::ClearSectors(const std::vector<uint32_t>& sectors) {
  std::vector<uint8_t> zeros;
  for (size_t i = 0; i < sectors.size();) {
    size_t j = i + 1;
    while (j < sectors.size() && sectors[j] == sectors[j - 1] + 1 && j - i < 256) ++j;
    zeros.assign(size_t(j - i) * sector_size_, 0);
    for (size_t k = i; k < j; ++k) cache_.Erase(sectors[k]);
    if (!file_->WriteAt(Offset(sectors[i]), zeros.data(), zeros.size()).ok()) return i;
    i = j;
  }
  return sectors.size();
}

}  // namespace cfb::internal
