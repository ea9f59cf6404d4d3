// FaultEnv: every call counted and checked against the armed faults, under one mutex, before it
// is passed on to the Env below (or, past the crash point, dropped).

#include "cfb/testing/fault_env.h"

#include <utility>

namespace cfb {

class FaultFile final : public File {
 public:
  // base may be set later (before the file is handed out), or never: a file created past the
  // crash point, which never appeared; its writes go nowhere and it reads as empty.
  FaultFile(FaultEnv* env, bool writable) : env_(env), writable_(writable) {}
  FaultFile(const FaultFile&) = delete;
  FaultFile& operator=(const FaultFile&) = delete;

  std::unique_ptr<File>* base() { return &base_; }

  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    *got = 0;
    ++env_->counters_.reads;
    Status s = env_->Charge(false, false);
    if (!s.ok() || !base_) return s;
    s = base_->ReadAt(offset, buf, n, got);
    env_->counters_.bytes_read += *got;
    return s;
  }

  Status WriteAt(uint64_t offset, const void* buf, size_t n) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    Status s = env_->Charge(true, false);
    const bool keep = env_->KeepWrite();
    if (!s.ok()) {
      // Only the call that trips the fault keeps a prefix; later sticky failures keep nothing.
      // Whatever becomes of the prefix, the call fails with the fault.
      if (keep && base_ && env_->faults_.short_write && env_->counters_.calls == env_->faults_.fail_call) {
        const Status prefix = base_->WriteAt(offset, buf, n / 2);
        static_cast<void>(prefix);
      }
      return s;
    }
    // A handle that may not write is refused by the Env below, also past the crash point.
    if ((keep || !writable_) && base_) s = base_->WriteAt(offset, buf, n);
    if (s.ok()) env_->counters_.bytes_written += n;
    return s;
  }

  // A change to the file like a write, counted apart from the bytes written: it may fail, or
  // come after the crash point and be dropped.
  Status ZeroRange(uint64_t offset, uint64_t n) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    Status s = env_->Charge(true, false);
    const bool keep = env_->KeepWrite();
    if (!s.ok()) return s;
    if ((keep || !writable_) && base_) s = base_->ZeroRange(offset, n);
    if (s.ok()) env_->counters_.bytes_zeroed += n;
    return s;
  }

  Status Sync() override {
    std::lock_guard<std::mutex> l(env_->mu_);
    Status s = env_->Charge(false, true);
    if (!s.ok() || env_->crashed_ || !base_) return s;
    return base_->Sync();
  }

  Status Size(uint64_t* size) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    Status s = env_->Charge(false, false);
    if (!s.ok()) return s;
    if (!base_) {
      *size = 0;
      return s;
    }
    return base_->Size(size);
  }

  Status Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    Status s = env_->Charge(false, false);
    if (!s.ok() || !base_ || (env_->crashed_ && writable_)) return s;
    return base_->Truncate(size);
  }

  std::string Identity() override { return base_ ? base_->Identity() : std::string(); }
  bool IdentityIsRacy() override { return base_ && base_->IdentityIsRacy(); }
  std::string IdentityAfterClose() override { return base_ ? base_->IdentityAfterClose() : std::string(); }
  std::string Stamp() override { return base_ ? base_->Stamp() : std::string(); }
  bool IsWatched() override { return base_ && base_->IsWatched(); }
  bool ReadNote(std::string* value) override { return base_ && base_->ReadNote(value); }
  // A process that is gone writes no note.
  bool WriteNote(const std::string& value) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    return !env_->crashed_ && base_ && base_->WriteNote(value);
  }
  bool KeepNoteWhenLetGo(const std::string& before_stamp, const std::string& after_stamp) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    return !env_->crashed_ && base_ && base_->KeepNoteWhenLetGo(before_stamp, after_stamp);
  }

 private:
  FaultEnv* const env_;
  const bool writable_;
  std::unique_ptr<File> base_;
};

FaultEnv::FaultEnv(Env* base) : base_(base) {}
FaultEnv::~FaultEnv() = default;

Status FaultEnv::Charge(bool is_write, bool is_sync) {
  ++counters_.calls;
  if (is_write) ++counters_.writes;
  if (is_sync) ++counters_.syncs;
  bool trip = faults_.fail_call != 0 && counters_.calls == faults_.fail_call;
  if (trip && faults_.sticky) failing_ = true;
  if (trip || failing_) {
    return Status(faults_.fail_code, "injected fault at call " + std::to_string(counters_.calls));
  }
  return Status::Ok();
}

bool FaultEnv::KeepWrite() {
  const bool keep = !crashed_;
  const uint64_t crash_at = faults_.crash_after_writes;
  if (crash_at != 0 && counters_.writes >= crash_at) crashed_ = true;
  return keep;
}

Status FaultEnv::Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) {
  out->reset();
  // Made first, so that running out of memory changes nothing below.
  auto file = std::make_unique<FaultFile>(this, mode != OpenMode::kReadOnly);
  std::lock_guard<std::mutex> l(mu_);
  Status s = Charge(false, false);
  if (!s.ok()) return s;
  if (crashed_ && mode == OpenMode::kCreate) {
    // A process that is gone empties nothing and creates nothing: an existing file is opened as
    // it is (refused as kCreate would be), a missing one never appears.
    if (base_->Exists(path)) s = base_->Open(path, OpenMode::kReadWrite, file->base());
  } else {
    s = base_->Open(path, mode, file->base());
  }
  if (!s.ok()) return s;
  *out = std::move(file);
  return s;
}

bool FaultEnv::Exists(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  return base_->Exists(path);
}

Status FaultEnv::CreateWith(const std::string& path, const void* image, size_t n, bool sync,
                            std::unique_ptr<File>* out) {
  Status s = CreateNewWith(path, image, n, sync, out);
  // An existing file (or a directory) is handled as any other Env does, through this one.
  if (s.code() == Code::kExists) return Env::CreateWith(path, image, n, sync, out);
  return s;
}

Status FaultEnv::CreateNewWith(const std::string& path, const void* image, size_t n, bool sync,
                               std::unique_ptr<File>* out) {
  auto file = std::make_unique<FaultFile>(this, true);
  std::lock_guard<std::mutex> l(mu_);
  if (base_->Exists(path)) {
    return Status(Code::kExists, "create '" + path + "': a file is there already");
  }
  Status s = Charge(false, false);
  if (!s.ok()) return s;
  s = Charge(true, false);
  const bool keep = KeepWrite();
  if (!s.ok()) return s;
  // The sync is the new file's first call; when it fails, the file is there all the same.
  const Status synced = sync ? Charge(false, true) : Status::Ok();
  // Past the crash point the file never appears, though the caller is told it did.
  if (keep) {
    s = base_->CreateNewWith(path, image, n, sync && synced.ok() && !crashed_, file->base());
    if (!s.ok()) return s;
    counters_.bytes_written += n;
  }
  *out = std::move(file);
  return synced;
}

void FaultEnv::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> l(mu_);
  faults_ = faults;
  // Held internally as positions in the running counts.
  if (faults_.fail_call != 0) faults_.fail_call += counters_.calls;
  if (faults_.crash_after_writes != 0) faults_.crash_after_writes += counters_.writes;
  failing_ = false;
  crashed_ = false;
}

FaultEnv::Counters FaultEnv::counters() const {
  std::lock_guard<std::mutex> l(mu_);
  return counters_;
}

void FaultEnv::ResetCounters() {
  std::lock_guard<std::mutex> l(mu_);
  // Armed faults stay where they were; one already passed cannot trip again.
  faults_.fail_call = faults_.fail_call > counters_.calls ? faults_.fail_call - counters_.calls : 0;
  faults_.crash_after_writes =
      faults_.crash_after_writes > counters_.writes ? faults_.crash_after_writes - counters_.writes : 0;
  counters_ = Counters{};
}

bool FaultEnv::crashed() const {
  std::lock_guard<std::mutex> l(mu_);
  return crashed_;
}

}  // namespace cfb
