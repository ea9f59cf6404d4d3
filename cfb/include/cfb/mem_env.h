// An Env that keeps files in memory, for tests and benchmarks. It counts every call and can
// inject the faults that real disks produce: a failed call (once or from then on), a short write,
// a full disk, and a crash after the N-th write, after which writes and syncs still report
// success but are no longer kept, as if the process had died at that moment.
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
};

}  // namespace cfb
