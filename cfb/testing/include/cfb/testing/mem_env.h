// An Env that keeps files in memory, for tests, fuzz targets and benchmarks: files as byte
// vectors, locks as counters, and direct access to the bytes that bypasses both. It injects no
// faults itself; FaultEnv (fault_env.h) wraps it, or any other Env, for that.
//
// For crash and power-loss simulation it can also log every change that reaches its files (see
// SetLogging); PowerLossFile (power_loss_file.h) turns such a log into the images that a machine
// losing power at a sync may leave behind.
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
  MemEnv();
  ~MemEnv() override;

  Status Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) override;
  bool Exists(const std::string& path) override;
  // A new file appears whole, in one step; it is logged as one write of the whole image.
  Status CreateWith(const std::string& path, const void* image, size_t n, bool sync,
                    std::unique_ptr<File>* out) override;
  // The same for a path where nothing is; the test and the creation are one step.
  Status CreateNewWith(const std::string& path, const void* image, size_t n, bool sync,
                       std::unique_ptr<File>* out) override;

  // Direct access to file contents, bypassing locks (and any FaultEnv above).
  std::vector<uint8_t> Contents(const std::string& path) const;
  void SetContents(const std::string& path, std::vector<uint8_t> bytes);
  void Remove(const std::string& path);
  // Marks path as lacking write permission (opened kReadWrite or kCreate: kAccessDenied).
  void SetReadOnly(const std::string& path, bool read_only);
  void MakeDirectory(const std::string& path);

  // Times: every change gives its file a new modification time, finer than any two changes (the
  // default), or, once a clock is set, the clock's whole second, as on a file system that keeps
  // whole seconds: a change within the same second then leaves the time as it was, and a File's
  // Stamp() is empty while its time is less than two seconds old.
  void SetClock(int64_t seconds);
  // Whether files keep notes (File::WriteNote), as a file system with user extended attributes
  // does (the default); without them notes are refused and none is read.
  void KeepNotes(bool on);

  // Files open now (File objects not yet destroyed), to catch leaked handles.
  uint64_t open_files() const;

  // One change that reached a file. Under a FaultEnv, writes are logged as kept: after its crash
  // point nothing reaches this Env, and a short write logs the prefix it kept. An Open with
  // OpenMode::kCreate logs the emptying of the file as a truncation to size 0.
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

  // What one sync of a file pushed to its disk: the write calls since the file's last sync, the
  // distinct pages of kPageSize bytes they touched, and the runs of adjacent pages among those
  // (a sync costs about one seek per run and little per further page of a run).
  static constexpr uint64_t kPageSize = 4096;
  struct SyncCount {
    std::string path;
    uint64_t write_calls = 0, pages = 0, runs = 0;
  };
  // While counting is on, each sync that succeeds appends its count. Writes are counted from the
  // moment counting is turned on.
  void SetCountingPages(bool on);
  // The counts since the last call, in order; then there are none.
  std::vector<SyncCount> TakeSyncCounts();
  // What the next sync of path would push now.
  SyncCount Unsynced(const std::string& path) const;

  struct Node;  // one file, shared by the File objects open on it

 private:
  friend class MemFile;
  void Changed(Node& node);  // a new modification time; mu_ is held

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> files_;
  std::map<std::string, bool> directories_;
  bool logging_ = false;
  std::vector<LogEntry> log_;
  bool counting_pages_ = false;
  std::vector<SyncCount> sync_counts_;
  uint64_t open_files_ = 0;
  int64_t clock_ = -1;   // whole seconds, or -1: every change a time of its own
  uint64_t changes_ = 0;  // the times given so far without a clock
  uint64_t nodes_ = 0;    // files made so far: each one's number
  bool notes_ = true;
};

}  // namespace cfb
