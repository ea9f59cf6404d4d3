// An Env over another one (a MemEnv, or the POSIX Env) that counts every call and can inject the
// faults that real disks produce: a failed call (once or from then on), a short write, a full
// disk, and a crash after the N-th write, after which writes and syncs still report success but
// no longer reach the Env below, as if the process had died at that moment.
//
// Fault positions count from the SetFaults call that armed them (ResetCounters keeps them in
// place), so a test can arm a fault after setting up its files. The crash point is reached by the
// crash_after_writes-th WriteAt, whatever its outcome; from then on crashed() is true, WriteAt,
// Truncate and Sync report success without passing on, creating a file leaves what is there (or
// nothing) as it was, and reads still see what was kept. A MemEnv below logs only what reached it.
// Thread-safe: one mutex orders all calls, with the faults they meet.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cfb/env.h"

namespace cfb {

class FaultEnv : public Env {
 public:
  struct Faults {
    // Fail the fail_call-th file call (1-based, counting Open, ReadAt, WriteAt, ZeroRange, Sync,
    // Size and Truncate; 0 never) with fail_code; with sticky every later call fails as well.
    uint64_t fail_call = 0;
    bool sticky = false;
    Code fail_code = Code::kIoError;
    // The failing call, when it is a write, first passes half of its bytes on (a short write).
    bool short_write = false;
    // After the crash_after_writes-th WriteAt or ZeroRange (1-based; 0 never) nothing more reaches
    // the file.
    uint64_t crash_after_writes = 0;
  };

  struct Counters {
    uint64_t calls = 0;
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t syncs = 0;
    uint64_t bytes_written = 0;
    uint64_t bytes_zeroed = 0;  // by ZeroRange, which counts as a write call
    uint64_t bytes_read = 0;
  };

  // base outlives this Env and every File opened through it.
  explicit FaultEnv(Env* base);
  ~FaultEnv() override;
  FaultEnv(const FaultEnv&) = delete;
  FaultEnv& operator=(const FaultEnv&) = delete;

  Status Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) override;
  // Not counted: no fault reaches it.
  bool Exists(const std::string& path) override;
  // A new file counts as one Open and one WriteAt (and one Sync when sync): it appears whole, or
  // not at all when either call fails or the crash point came before it. An existing one is
  // emptied and written through this Env's own Open, Truncate, WriteAt and Sync.
  Status CreateWith(const std::string& path, const void* image, size_t n, bool sync,
                    std::unique_ptr<File>* out) override;
  // The same for a path where nothing is. Finding something there counts no call.
  Status CreateNewWith(const std::string& path, const void* image, size_t n, bool sync,
                       std::unique_ptr<File>* out) override;

  void SetFaults(const Faults& faults);
  void ClearFaults() { SetFaults(Faults{}); }
  Counters counters() const;
  void ResetCounters();
  // True once the crash point has passed: later writes were dropped.
  bool crashed() const;

 private:
  friend class FaultFile;
  // With mu_ held: counts the call and says whether it must fail.
  Status Charge(bool is_write, bool is_sync);
  // With mu_ held, after charging a write: whether it comes before the crash point, and so is
  // kept; marks the crash once the point is reached.
  bool KeepWrite();

  Env* const base_;
  mutable std::mutex mu_;
  Faults faults_;
  Counters counters_;
  bool failing_ = false;
  bool crashed_ = false;
};

}  // namespace cfb
