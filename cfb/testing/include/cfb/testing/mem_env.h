// An Env that keeps files in memory, for tests and benchmarks. It counts every call and can
// inject the faults that real disks produce: a failed call (once or from then on), a short write,
// a full disk, and a crash after the N-th write, after which writes and syncs still report
// success but are no longer kept, as if the process had died at that moment.
//
// For crash and power-loss simulation it can also log every change that reaches its files (see
// SetLogging); PowerLossFile (below) turns such a log into the images that a machine losing power
// at a sync may leave behind.
// Thread-safe: one mutex guards all files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cfb/env.h"

namespace cfb {

class MemEnv : public Env {
 public:
  struct Faults {
    // Fail the fail_call-th file call (1-based, counting Open, ReadAt, WriteAt, Sync, Size and
    // Truncate; 0 never) with fail_code; with sticky every later call fails as well.
    uint64_t fail_call = 0;
    bool sticky = false;
    Code fail_code = Code::kIoError;
    // The failing call, when it is a write, first keeps half of its bytes (a short write).
    bool short_write = false;
    // After the crash_after_writes-th WriteAt (1-based; 0 never) nothing more reaches the file.
    uint64_t crash_after_writes = 0;
  };

  struct Counters {
    uint64_t calls = 0;
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t syncs = 0;
    uint64_t bytes_written = 0;
  };

  MemEnv();
  ~MemEnv() override;

  Status Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) override;
  bool Exists(const std::string& path) override;
  // A new file counts as one Open and one WriteAt: it appears whole, or not at all when either
  // call fails or the crash point came before it. Logged as one write of the whole image.
  Status CreateWith(const std::string& path, const void* image, size_t n, bool sync,
                    std::unique_ptr<File>* out) override;
  // The same for a path where nothing is; the test and the creation are one step.
  Status CreateNewWith(const std::string& path, const void* image, size_t n, bool sync,
                       std::unique_ptr<File>* out) override;

  void SetFaults(const Faults& faults);
  void ClearFaults() { SetFaults(Faults{}); }
  Counters counters() const;
  void ResetCounters();
  // True once the crash point has passed: later writes were dropped.
  bool crashed() const;

  // Direct access to file contents, bypassing locks and faults.
  std::vector<uint8_t> Contents(const std::string& path) const;
  void SetContents(const std::string& path, std::vector<uint8_t> bytes);
  void Remove(const std::string& path);
  // Marks path as lacking write permission (opened kReadWrite or kCreate: kAccessDenied).
  void SetReadOnly(const std::string& path, bool read_only);
  void MakeDirectory(const std::string& path);

  // Files open now (File objects not yet destroyed), to catch leaked handles.
  uint64_t open_files() const;

  // One change that reached a file. Writes are logged as kept: after the crash point nothing is
  // logged, and a short write logs the prefix it kept. An Open with OpenMode::kCreate logs the
  // emptying of the file as a truncation to size 0.
  struct LogEntry {
    enum class Kind : uint8_t { kWrite, kTruncate, kSync };
    Kind kind = Kind::kWrite;
    std::string path;
    uint64_t offset = 0;        // kWrite: where the bytes went; kTruncate: the new size
    std::vector<uint8_t> data;  // kWrite: the bytes
  };
  // While logging is on, every write, truncation and sync that succeeds is appended to the log.
  void SetLogging(bool on);
  // The entries logged since the last call, in order; the log is then empty.
  std::vector<LogEntry> TakeLog();

  struct Node;  // one file, shared by the File objects open on it

 private:
  friend class MemFile;
  // Called by MemFile with mu_ held: counts the call and says whether it must fail.
  Status Charge(bool is_write, bool is_sync);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> files_;
  std::map<std::string, bool> directories_;
  Faults faults_;
  Counters counters_;
  bool failing_ = false;
  bool crashed_ = false;
  bool logging_ = false;
  std::vector<LogEntry> log_;
  uint64_t open_files_ = 0;
};

// One file as a machine that loses power may leave it, modelled on SQLite's crash simulation:
// bytes made durable by the last sync stay, and of the writes since then any subset may have
// reached the disk, in any order, each torn at 512-byte boundaries of the file. So a pending write
// is cut into pieces, one per 512-byte unit of the file that it touches, and an image is the
// durable bytes with a chosen sequence of pieces applied in that order (a later piece overwrites
// an earlier one); the file grows, zero-filled, to the end of the last byte applied. A 512-byte
// write at a 512-byte boundary, such as the header write of a compound file, is one piece: it
// lands whole or not at all.
//
// A truncation is taken as durable at once, together with every write before it (the engine
// truncates only when it creates a file, before its first write).
class PowerLossFile {
 public:
  static constexpr uint64_t kUnit = 512;

  struct Piece {
    uint64_t offset = 0;
    size_t write = 0;  // index of the pending write it comes from
    size_t begin = 0;  // its bytes within that write: [begin, begin + size)
    size_t size = 0;
  };

  PowerLossFile() = default;
  explicit PowerLossFile(std::vector<uint8_t> durable) : durable_(std::move(durable)) {}

  // Replays one log entry of this file: a write becomes pending, a sync makes everything pending
  // durable, a truncation as described above.
  void Apply(const MemEnv::LogEntry& entry);
  void Write(uint64_t offset, const uint8_t* data, size_t n);
  void Sync();
  void Truncate(uint64_t size);

  const std::vector<uint8_t>& durable() const { return durable_; }
  // The pieces of the pending writes, in write order.
  const std::vector<Piece>& pieces() const { return pieces_; }
  // The durable bytes with pieces()[i] applied for each i of order, in that order.
  std::vector<uint8_t> Image(const std::vector<size_t>& order) const;
  // What a process (not the machine) sees: every pending write applied in order.
  std::vector<uint8_t> Current() const;

 private:
  std::vector<uint8_t> durable_;
  std::vector<std::vector<uint8_t>> writes_;
  std::vector<uint64_t> offsets_;
  std::vector<Piece> pieces_;
};

}  // namespace cfb
