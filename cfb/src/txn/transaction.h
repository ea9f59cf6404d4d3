// The transaction: commit and rollback over every layer below, the commit record (what a commit
// freed, held until a sync has followed its header, then cleared and released), and the hints
// handed to the next open of the same file (open_hints.h).
#pragma once

#include <array>

#include <cstdint>

#include "alloc/fat.h"
#include "alloc/sector_allocator.h"
#include "alloc/sector_chain.h"
#include "directory/directory.h"
#include "format.h"
#include "mini/mini_stream.h"
#include "sectors/sector_file.h"
#include "streams/streams.h"
#include "txn/commit_record.h"

namespace cfb::internal {

class Transaction {
 public:
  Transaction(SectorFile& sectors, Fat& fat_table, SectorAllocator& alloc, Directory& directory, MiniStream& mini,
              Streams& streams, bool durable)
      : sectors_(sectors),
        fat_(fat_table),
        alloc_(alloc),
        directory_(directory),
        mini_(mini),
        streams_(streams),
        durable_(durable) {}

  bool HasChanges() const;
  // Writes what the transaction changed and then the header; the caller checked that the file may
  // change. A failure before the header leaves the last commit; one after it sets failed.
  void Commit();
  void Revert();
  // The engine refuses changes: an earlier failure, or a corrupt file.
  bool failed() const { return failed_; }
  void Fail() { failed_ = true; }

  // Before bytes more of regular stream data are written in this transaction. Once they come
  // to a MiB, when what the last commit freed comes to a few, one sync makes the last header
  // durable, and the held copy may be taken: a large record rewritten reuses the place of its
  // copy before the last one instead of growing the file by a third. Small records stay below
  // both, and their commits keep their one sync.
  void WillWrite(uint64_t bytes);
  static constexpr uint64_t kLargeWrite = uint64_t(1) << 20, kLargeHeld = uint64_t(4) << 20;
  // Freed stream data is cleared by a hole from this length on, as a rollback clears it.
  static constexpr uint64_t kHoleBytes = SectorFile::kHoleBytes;

  // Reads the record the header names.
  void LoadRecord(const uint8_t header[kHeaderSize]);
  // A new file was synced: the header on disk is the one read.
  void MarkHeaderSynced() { SyncBeforeWrite(false); }
  void SaveHintsOrThrow();
  // The note kept with the file says every chain was claimed sound, and nothing wrote the file
  // since (claim_verdict.cc).
  bool VerdictKept();
  // As the object closes: keeps that verdict with the file when this object holds it.
  void KeepVerdict();
  void DropVerdict() noexcept;
  void RestoreHints(const uint8_t header[kHeaderSize]);

 private:
  void ReserveRecordSector();
  uint32_t FindRecordSector();
  // Data streamed ahead of the commit is a write too: the sectors layer owes the same sync.
  void SyncBeforeWrite(bool on) {
    sync_before_write_ = on;
    sectors_.OweSync(on);
  }
  // The first data_frees of the freed sectors held stream data.
  void PlaceRecord(size_t data_frees);
  void WriteRecord();
  // The record's sector as the file holds it after this object's commit (null: none, or not
  // known), with the header committed: handed to the next open like one read and found sound.
  void KeepRecordOnFile(const std::vector<uint8_t>* bytes);
  void HoldFreed();
  void ReleaseHeld();

  SectorFile& sectors_;
  Fat& fat_;
  SectorAllocator& alloc_;
  Directory& directory_;
  MiniStream& mini_;
  Streams& streams_;
  const bool durable_;

  bool failed_ = false;
  CommitRecord record_;  // the one the commit in progress writes
  uint32_t record_sector_ = kNoStream;
  uint64_t sequence_ = 0;  // of the last commit, from its record; 0 when the file has none
  // What the last commit freed is unknown (no record, or an incomplete one): the next commit
  // syncs before its first write, so that the header on disk is the one read.
  bool sync_before_write_ = false;
  uint64_t written_ = 0;  // regular stream data this transaction wrote (WillWrite)
  // The record's sector as the open read it and found sound (or as the last commit wrote it),
  // and the header it goes with: handed to the next open, which then need not hash the same
  // bytes again, nor read them where the watch saw nobody else touch the file.
  std::vector<uint8_t> loaded_record_;
  std::array<uint8_t, kHeaderSize> loaded_header_{};
};

}  // namespace cfb::internal
