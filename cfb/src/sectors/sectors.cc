// Sectors of the file: committed ones through the cache, the transaction's own (dirty or zero),
// and the writes of a commit's write set in runs.
#include <algorithm>
#include <cstring>

#include "engine.h"

namespace cfb {

using namespace internal;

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

// Writes the write set in offset order, one call per run of adjacent sectors. Runs a few sectors
// apart are joined by writing the sectors between them as they are: their committed bytes, from
// the cache, or zeros for a sector free before and after the commit. That changes nothing on
// disk, however much of the write lands, and saves calls where a commit's metadata lies scattered
// over a few pages.
void Engine::WriteDirty() {
  std::vector<uint32_t> ids;
  ids.reserve(dirty_.size());
  for (const auto& [s, bytes] : dirty_) ids.push_back(s);
  for (size_t s = 0; s < zero_.size(); ++s) {
    if (zero_[s]) ids.push_back(uint32_t(s));
  }
  std::sort(ids.begin(), ids.end());
  constexpr uint32_t kMaxGap = 4;
  auto fill = [&](uint32_t g) -> const uint8_t* {
    if (g >= num_sectors_ || IsRangeLock(g)) return nullptr;
    if (g < committed_sectors_) {
      if (const auto* hit = cache_.Find(g)) return hit->data();
    }
    return Allocatable(g) ? zero_sector_.data() : nullptr;
  };
  std::vector<uint8_t> run;
  for (size_t i = 0; i < ids.size();) {
    run.clear();
    auto append = [&](uint32_t s) {
      if (IsZero(s)) {
        run.resize(run.size() + ssize_, 0);
      } else {
        const auto& bytes = dirty_[s];
        run.insert(run.end(), bytes.begin(), bytes.end());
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
        if (bytes) run.insert(run.end(), bytes, bytes + ssize_);
        else filled = false;
      }
      if (!filled) {
        run.resize(before);
        break;
      }
      append(ids[j]);
      ++j;
    }
    Check(file_->WriteAt(SectorOffset(ids[i]), run.data(), run.size()));
    i = j;
  }
}

// Overwrites free sectors (ascending) with zeros, in runs. Returns how many of them, from the
// first, it cleared: a failed write ends it.
size_t Engine::ClearSectors(const std::vector<uint32_t>& sectors) {
  std::vector<uint8_t> zeros;
  for (size_t i = 0; i < sectors.size();) {
    size_t j = i + 1;
    while (j < sectors.size() && sectors[j] == sectors[j - 1] + 1 && j - i < 256) ++j;
    zeros.assign(size_t(j - i) * ssize_, 0);
    for (size_t k = i; k < j; ++k) cache_.Erase(sectors[k]);
    if (!file_->WriteAt(SectorOffset(sectors[i]), zeros.data(), zeros.size()).ok()) return i;
    i = j;
  }
  return sectors.size();
}

}  // namespace cfb
