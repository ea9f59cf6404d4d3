// Commit and rollback. A commit places every changed metadata sector at a sector that is free in
// the committed state, moves the FAT and DIFAT sectors that changed the same way, writes all of it,
// and then writes the header, which is the commit. Only then are freed sectors cleared.
#include <algorithm>
#include <cstring>

#include "engine.h"

namespace cfb {

using namespace internal;

bool Engine::HasChanges() const { return changed_; }

void Engine::Commit() {
  CheckMayChange();
  if (!changed_) return;  // every change claimed the file's chains first
  bool header_written = false;
  last_meta_ = kNoStream;
  try {
    ReserveRecordSector();
    MetaPlace(minifat_, false);
    header_.first_minifat_sector = header_.num_minifat_sectors ? minifat_.start : kEndOfChain;
    MetaPlace(dir_, true);
    header_.first_dir_sector = dir_.start;
    header_.num_dir_sectors = committed_.major_version == 4 ? MetaLength(dir_) : 0;
    RelocateFat();
    PlaceRecord();
    // Unknown history: the header read may not be on disk yet, nor the state it replaced be
    // free to overwrite, until a sync.
    if (sync_before_write_) Check(file_->Sync());
    WriteDirty();
    // The one sync of every mode: what the header will name is on disk before the header, and
    // so is the last commit's header, after which what that commit freed is nobody's.
    Check(file_->Sync());
    uint8_t bytes[kHeaderSize];
    header_.Serialize(bytes);
    header_written = true;
    Check(file_->WriteAt(0, bytes, kHeaderSize));
    if (options_.durable) Check(file_->Sync());
  } catch (...) {
    // Before the header write the file still holds the last commit. After it, whether the new
    // state reached the disk is unknown, so the object stops making changes.
    if (header_written) {
      failed_ = true;
    } else {
      // What the failed commit appended lies past the committed state: take it off again.
      uint64_t size = 0, committed_size = SectorOffset(committed_sectors_);
      if (file_->Size(&size).ok() && size > committed_size) file_->Truncate(committed_size);
    }
    Revert();
    throw;
  }
  // The commit has landed. Nothing from here on may fail it: what can run out of memory only
  // loses knowledge that is learned again (cached sectors, known free space).
  committed_ = header_;
  committed_sectors_ = num_sectors_;
  sequence_ = record_.sequence;
  sync_before_write_ = false;
  reserved_sector_ = kNoStream;
  fat_old_loc_.clear();
  difat_old_loc_.clear();
  try {
    for (const auto& [s, bytes] : dirty_) cache_.Erase(s);
    for (size_t s = 0; s < zero_.size(); ++s) {
      if (zero_[s]) cache_.Erase(uint32_t(s));
    }
    // What the commit wrote of the metadata is what the next operations read, and so are the
    // mini stream's sectors it wrote: small records are rewritten in place of their neighbours.
    for (uint32_t s : meta_written_) {
      auto it = dirty_.find(s);
      if (it != dirty_.end()) cache_.Put(s, std::move(it->second));
    }
    for (auto& [s, bytes] : dirty_) {
      if (!bytes.empty() && s < mini_.seen.size() && mini_.seen[s]) cache_.Put(s, std::move(bytes));
    }
  } catch (...) {
    cache_.Clear();
  }
  dirty_.clear();
  zero_.clear();
  try {
    // What the last commit freed is free now; what this one freed waits for the next sync, which
    // in durable mode has just been.
    ReleaseHeld();
    HoldFreed();
    if (options_.durable) ReleaseHeld();
  } catch (...) {
    // Clearing freed space is best effort. Forget what is known of free space, and hold all of
    // it until the next sync: the next allocations scan for it again.
    free_sectors_.clear();
    free_minis_.clear();
    alloc_cursor_ = mini_cursor_ = entry_cursor_ = 0;
    sync_before_write_ = true;
  }
  fat_dirty_.clear();
  freed_.clear();
  freed_quiet_.clear();
  freed_mini_.clear();
  meta_written_.clear();
  created_.clear();
  changed_ = false;
}

void Engine::Revert() {
  reserved_sector_ = kNoStream;
  for (const auto& [k, old] : fat_old_loc_) difat_[k] = old;
  for (const auto& [j, old] : difat_old_loc_) difat_locs_[j] = old;
  fat_old_loc_.clear();
  difat_old_loc_.clear();
  if (difat_.size() > committed_.num_fat_sectors) difat_.resize(committed_.num_fat_sectors);
  if (difat_full_ && difat_locs_.size() > committed_.num_difat_sectors) difat_locs_.resize(committed_.num_difat_sectors);
  header_ = committed_;
  num_sectors_ = committed_sectors_;
  fat_dirty_.clear();
  dirty_.clear();
  zero_.clear();
  freed_.clear();
  freed_quiet_.clear();
  freed_mini_.clear();
  meta_written_.clear();
  dir_.Reset(committed_.first_dir_sector);
  minifat_.Reset(committed_.first_minifat_sector);
  mini_.Reset(kEndOfChain);
  mini_stale_ = true;
  for (uint32_t id : created_) Bump(id);
  owners_.clear();
  tree_facts_.clear();
  nodes_.clear();
  used_regular_.Clear();
  used_mini_.Clear();
  walked_.clear();
  claimed_all_ = false;
  created_.clear();
  alloc_cursor_ = mini_cursor_ = entry_cursor_ = 0;
  free_sectors_.clear();
  free_minis_.clear();
  changed_ = false;
}

}  // namespace cfb
