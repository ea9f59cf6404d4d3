// Commit and rollback. A commit places every changed metadata sector at a sector that is free in
// the committed state, moves the FAT and DIFAT sectors that changed the same way, writes all of it,
// and then writes the header, which is the commit. Only then are freed sectors cleared.
#include <algorithm>
#include <cstring>

#include "txn/transaction.h"

#include "error.h"

namespace cfb::internal {

bool Transaction::HasChanges() const { return sectors_.changed(); }

void Transaction::Commit() {
  if (!sectors_.changed()) return;  // every change claimed the file's chains first
  bool header_written = false;
  alloc_.StartPlacing();
  // What the transaction freed so far is stream data; placing the metadata frees old copies of it.
  const size_t data_frees = sectors_.changes().freed_sectors().size();
  try {
    alloc_.FindZone();
    // The old copies go first: the FAT sectors that change anyway are then known when the copies
    // that find no place beside their old ones are given a run of their own.
    mini_.fat_chain().ReleaseOldCopies(OldCopies::kLeave);
    directory_.ReleaseOldCopies();
    ReserveRecordSector();
    mini_.fat_chain().Place(OldCopies::kLeave);
    sectors_.header().first_minifat_sector =
        sectors_.header().num_minifat_sectors ? mini_.fat_chain().start() : kEndOfChain;
    directory_.Place();
    sectors_.header().first_dir_sector = directory_.start();
    sectors_.header().num_dir_sectors = sectors_.committed().major_version == 4 ? directory_.Length() : 0;
    alloc_.RelocateFat();
    PlaceRecord(data_frees);
    // Unknown history: the header read may not be on disk yet, nor the state it replaced be
    // free to overwrite, until a sync.
    // Data streamed ahead of the commit owed it first and may have paid it.
    if (sync_before_write_ && sectors_.owes_sync()) Check(sectors_.file()->Sync());
    sectors_.WriteRuns([this](uint32_t g) { return alloc_.Allocatable(g); });
    // The one sync of every mode: what the header will name is on disk before the header, and
    // so is the last commit's header, after which what that commit freed is nobody's.
    Check(sectors_.file()->Sync());
    uint8_t bytes[kHeaderSize];
    sectors_.header().Serialize(bytes);
    // From here the header may name what was streamed: a rollback no longer clears it.
    sectors_.KeepStreamed();
    header_written = true;
    Check(sectors_.file()->WriteAt(0, bytes, kHeaderSize));
    if (durable_) Check(sectors_.file()->Sync());
  } catch (...) {
    // Before the header write the file still holds the last commit. After it, whether the new
    // state reached the disk is unknown, so the object stops making changes.
    if (header_written) {
      failed_ = true;
    } else {
      // What the failed commit appended lies past the committed state: take it off again.
      uint64_t size = 0, committed_size = sectors_.Offset(sectors_.committed_count());
      // Best effort: sectors left past the committed state are free space.
      if (sectors_.file()->Size(&size).ok() && size > committed_size)
        sectors_.file()->Truncate(committed_size).IgnoreError();
    }
    Revert();
    throw;
  }
  // The commit has landed. Nothing from here on may fail it: what can run out of memory only
  // loses knowledge that is learned again (cached sectors, known free space).
  sectors_.CommitHeader();
  sectors_.CommitCount();
  sequence_ = record_.sequence;
  written_ = 0;
  SyncBeforeWrite(false);
  sectors_.changes().Landed();
  try {
    const auto record = record_sector_ == kNoStream ? sectors_.dirty().end() : sectors_.dirty().find(record_sector_);
    KeepRecordOnFile(record == sectors_.dirty().end() ? nullptr : &record->second);
    for (const auto& [s, bytes] : sectors_.dirty()) sectors_.cache().Erase(s);
    for (size_t s = 0; s < sectors_.zero_marks().size(); ++s) {
      if (sectors_.zero_marks()[s]) sectors_.cache().Erase(uint32_t(s));
    }
    // What the commit wrote of the metadata is what the next operations read, and so are the
    // mini stream's sectors it wrote: small records are rewritten in place of their neighbours.
    for (uint32_t s : sectors_.changes().metadata_written()) {
      auto it = sectors_.dirty().find(s);
      if (it != sectors_.dirty().end()) sectors_.cache().Put(s, std::move(it->second));
    }
    for (auto& [s, bytes] : sectors_.dirty()) {
      if (!bytes.empty() && mini_.container().Contains(s)) sectors_.cache().Put(s, std::move(bytes));
    }
  } catch (...) {
    sectors_.cache().Clear();
    loaded_record_.clear();
  }
  sectors_.ForgetChanges();
  try {
    // What the last commit freed is free now; what this one freed waits for the next sync, which
    // in durable mode has just been.
    ReleaseHeld();
    HoldFreed();
    if (durable_) ReleaseHeld();
  } catch (...) {
    // Clearing freed space is best effort. Forget what is known of free space, and hold all of
    // it until the next sync: the next allocations scan for it again.
    alloc_.ForgetFree();
    mini_.ForgetFree();
    directory_.ForgetFree();
    SyncBeforeWrite(true);
  }
  directory_.Committed();
  sectors_.changes().Clear();
}

// Each layer goes back to the committed state, bottom first, while the change set still says
// what moved; then the change set goes.
void Transaction::Revert() {
  written_ = 0;
  fat_.Revert();
  sectors_.Revert();
  directory_.Revert();
  mini_.Revert();
  alloc_.Revert();
  sectors_.changes().Clear();
}

}  // namespace cfb::internal
