// The file as sectors: its geometry, the committed sectors (read through a cache), and the
// sectors a transaction changed, held in memory until a commit writes them in runs. Fresh stream
// data past a few MiB goes to the file ahead of the commit (streamed): those sectors are free in
// the committed state and held by no commit, so writing them early is as safe as at the commit,
// and a large record costs no memory for its bytes. Knows nothing of what a sector holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "cfb/env.h"
#include "format.h"
#include "sectors/change_set.h"
#include "sectors/sector_cache.h"

namespace cfb::internal {

class SectorFile {
 public:
  SectorFile(std::unique_ptr<File> file, size_t cache_sectors);

  File* file() const { return file_.get(); }

  // The header as it is on disk, and as the transaction has changed it.
  const Header& committed() const { return committed_; }
  Header& header() { return header_; }
  void SetHeader(const Header& h) { committed_ = header_ = h; }
  void CommitHeader() { committed_ = header_; }
  void RevertHeader() { header_ = committed_; }
  // The committed sectors as the cache holds them, handed to the next open of the file.
  SectorCache TakeCache() { return std::move(cache_); }
  void UseCache(SectorCache cache) { cache_ = std::move(cache); }

  // What the transaction changed beyond the sectors' bytes; every layer records into it.
  ChangeSet& changes() { return changes_; }
  const ChangeSet& changes() const { return changes_; }
  bool changed() const { return changes_.changed(); }
  void MarkChanged() { changes_.MarkChanged(); }

  // Sizes from the header: 1 << shift bytes a sector, and the committed sectors a file of
  // file_size bytes holds (a last sector that is not padded still counts).
  void SetGeometry(uint32_t shift, uint64_t file_size);
  uint32_t shift() const { return shift_; }
  uint32_t sector_size() const { return sector_size_; }
  // Sectors of the committed state, and of the transaction's (it may append).
  uint32_t committed_count() const { return committed_sectors_; }
  uint32_t count() const { return num_sectors_; }
  void SetCount(uint32_t n) { num_sectors_ = n; }
  void CommitCount() { committed_sectors_ = num_sectors_; }
  void RevertCount() { num_sectors_ = committed_sectors_; }
  // A rollback: the committed header, count and sectors, nothing of the transaction's.
  // Streamed sectors are cleared and what the transaction appended is cut off again.
  void Revert() {
    RevertHeader();
    DropStreamed();
    RevertCount();
    ForgetChanges();
  }

  uint64_t Offset(uint32_t s) const { return uint64_t(s + 1) << shift_; }
  bool IsRangeLock(uint32_t s) const;
  // A committed sector as the file holds it: valid until the next cache change.
  const uint8_t* Committed(uint32_t s);
  void ReadCommitted(uint32_t s, uint8_t* out);
  // The committed sectors ids[0..n) into out, one after the other, past the cache: one read for
  // each stretch of ids close to each other in the file. Bytes past the end of the file read as
  // zeros.
  void ReadCommittedRun(const uint32_t* ids, size_t n, uint8_t* out);
  // Brings the committed sectors ids[0..n) into the cache, those it does not hold yet read as
  // ReadCommittedRun reads them (at most the cache's capacity).
  void Prefetch(const uint32_t* ids, size_t n);
  // A sector as the transaction sees it.
  void Read(uint32_t s, uint8_t* out);
  // A stream data sector as the transaction sees it, read past the cache (kept for metadata).
  void ReadData(uint32_t s, uint8_t* out);
  // The transaction's copy of a sector, made on first use.
  std::vector<uint8_t>& Dirty(uint32_t s);
  // Gives a fresh data sector new content; a sector of zeros is only marked. Past kStreamBytes of
  // such content held, all of it goes to the file in runs (streamed).
  void WriteData(uint32_t s, const uint8_t* in);
  // Gives the fresh data sectors first .. first + count - 1 the bytes at in, written straight to
  // the file from there (streamed), in calls of up to kDirectRunBytes: for a large record, whose
  // bytes then never pass through the write set.
  void WriteDirect(uint32_t first, uint32_t count, const uint8_t* in);
  // A sector the transaction took and frees again: nothing of its content is kept, and a streamed
  // one is marked zero so that the commit clears it.
  void Discard(uint32_t s);
  // The commit is about to write its header: the streamed sectors may be named by the file now,
  // and are never cleared by a rollback.
  void KeepStreamed() { streamed_runs_.clear(); }
  // Whether the header read may not be on disk yet: the first streamed write syncs before it.
  void OweSync(bool owe) { owe_sync_ = owe; }
  bool owes_sync() const { return owe_sync_; }
  bool IsStreamed(uint32_t s) const { return s < streamed_.size() && streamed_[s]; }
  // Reads as the file holds it: a committed sector untouched, or one streamed and not changed since.
  bool OnFile(uint32_t s) const {
    return !IsZero(s) && (dirty_.empty() || !dirty_.count(s)) && (s < committed_sectors_ || IsStreamed(s));
  }
  static constexpr size_t kStreamBytes = size_t(4) << 20;
  static constexpr size_t kStreamRunBytes = size_t(1) << 20;  // at most one write call's worth
  static constexpr size_t kDirectRunBytes = size_t(8) << 20;  // the same, from the caller's buffer
  // Stream data is cleared by a hole from this length on: fewer bytes to write, and the file
  // system's blocks given back.
  static constexpr uint64_t kHoleBytes = uint64_t(64) << 10;

  // The transaction's sectors by id: changed ones, and data sectors that hold only zeros.
  std::unordered_map<uint32_t, std::vector<uint8_t>>& dirty() { return dirty_; }
  bool IsZero(uint32_t s) const { return s < zero_.size() && zero_[s]; }
  // Neither changed, streamed nor marked zero by the transaction: it reads as the committed file holds it.
  bool Untouched(uint32_t s) const { return !IsZero(s) && !dirty_.count(s) && !IsStreamed(s); }
  // A committed sector the transaction has not touched: read from the file as it is.
  bool IsCleanCommitted(uint32_t s) const { return s < committed_sectors_ && Untouched(s); }
  void SetZero(uint32_t s, bool zero);
  const std::vector<bool>& zero_marks() const { return zero_; }
  void ForgetChanges() {
    dirty_.clear();
    zero_.clear();
    pending_.clear();
    pending_ids_.clear();
    pending_count_ = 0;
    streamed_.clear();
    streamed_runs_.clear();
  }
  const std::vector<uint8_t>& zero_sector() const { return zero_sector_; }
  SectorCache& cache() { return cache_; }

  // Writes the changed and zero sectors in offset order, one call per run; a gap of a few
  // sectors for which free_to_fill holds, and those the cache holds, are written as they are.
  void WriteRuns(const std::function<bool(uint32_t)>& free_to_fill);
  // Overwrites free sectors (ascending) with zeros; how many of them, from the first, it cleared.
  size_t ClearSectors(const std::vector<uint32_t>& sectors);

 private:
  static void Mark(std::vector<bool>& marks, uint32_t s, bool on);
  void SetPending(uint32_t s, bool on);
  // Notes sectors first .. first + count - 1 as streamed, for the reads and a rollback.
  void NoteStreamed(uint32_t first, uint32_t count);
  // Writes the pending sectors to the file, in runs of adjacent ones, and drops their bytes.
  void Stream();
  // Clears the streamed sectors of the committed state's range, long runs by a hole, and cuts off
  // what lies past it: best effort, a rollback goes on whatever fails (the sectors are free space
  // either way).
  void DropStreamed();

  std::unique_ptr<File> file_;
  Header committed_, header_;
  ChangeSet changes_;
  uint32_t shift_ = 9, sector_size_ = 512;
  uint32_t committed_sectors_ = 0, num_sectors_ = 0;
  std::unordered_map<uint32_t, std::vector<uint8_t>> dirty_;  // by physical id
  std::vector<bool> zero_;                                    // data sectors of the transaction that hold only zeros
  // Fresh data sectors in dirty_ that may be streamed: a mark each, their ids in write order.
  std::vector<bool> pending_;
  std::vector<uint32_t> pending_ids_;
  size_t pending_count_ = 0;
  // Sectors whose bytes the transaction wrote to the file ahead of its commit, and their runs.
  std::vector<bool> streamed_;
  std::vector<std::pair<uint32_t, uint32_t>> streamed_runs_;  // first, count
  bool owe_sync_ = false;
  SectorCache cache_;
  std::vector<uint8_t> zero_sector_;  // a sector of zeros, for sectors that hold only zeros
};

}  // namespace cfb::internal
