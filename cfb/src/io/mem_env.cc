// MemEnv: files as byte vectors, locks as counters, faults by call number.
//
// Fault positions count from the SetFaults call that armed them (ResetCounters keeps them in
// place), so a test can arm a fault after setting up its files. The crash point is reached when
// the crash_after_writes-th WriteAt has been kept; from then on crashed() is true and WriteAt and
// Truncate report success without changing the file, while reads still see what was kept.
// The log (SetLogging) records exactly what was kept, so replaying it rebuilds the files.

#include "cfb/mem_env.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

namespace cfb {

struct MemEnv::Node {
  std::vector<uint8_t> bytes;
  bool read_only = false;
  bool exclusive = false;  // held by a kReadWrite or kCreate File
  int shared = 0;          // kReadOnly Files holding it
};

namespace {

// A file in memory may not grow past this; the engine's own limits are far below it.
constexpr uint64_t kMaxFileSize = uint64_t{1} << 40;

Status Resize(std::vector<uint8_t>* bytes, uint64_t size, const std::string& path) {
  if (size > kMaxFileSize) {
    return Status(Code::kNoSpace, "'" + path + "': file would pass the in-memory size limit");
  }
  try {
    bytes->resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return Status(Code::kNoSpace, "'" + path + "': out of memory");
  }
  return Status::Ok();
}

}  // namespace

class MemFile final : public File {
 public:
  MemFile(MemEnv* env, std::shared_ptr<MemEnv::Node> node, std::string path, bool exclusive)
      : env_(env), node_(std::move(node)), path_(std::move(path)), exclusive_(exclusive) {
    ++env_->open_files_;  // mu_ is held by Open
  }

  ~MemFile() override {
    std::lock_guard<std::mutex> l(env_->mu_);
    --env_->open_files_;
    if (exclusive_) {
      node_->exclusive = false;
    } else {
      --node_->shared;
    }
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    *got = 0;
    ++env_->counters_.reads;
    Status s = env_->Charge(false, false);
    if (!s.ok()) return s;
    const std::vector<uint8_t>& b = node_->bytes;
    if (offset >= b.size() || n == 0) return Status::Ok();
    size_t avail = b.size() - static_cast<size_t>(offset);
    size_t k = n < avail ? n : avail;
    std::copy_n(b.data() + offset, k, static_cast<uint8_t*>(buf));
    *got = k;
    return Status::Ok();
  }

  Status WriteAt(uint64_t offset, const void* buf, size_t n) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    Status s = env_->Charge(true, false);
    const uint64_t write_no = env_->counters_.writes;
    const uint64_t crash_at = env_->faults_.crash_after_writes;
    const bool keep = !env_->crashed_;
    // The crash point is reached by the crash_at-th write, whatever that write's outcome.
    if (crash_at != 0 && write_no >= crash_at) env_->crashed_ = true;
    if (!s.ok()) {
      // Only the call that trips the fault keeps a prefix; later sticky failures keep nothing.
      if (keep && exclusive_ && env_->faults_.short_write &&
          env_->counters_.calls == env_->faults_.fail_call) {
        Keep(offset, buf, n / 2).IgnoreError();  // the failure returned is the fault itself
      }
      return s;
    }
    if (!exclusive_) return ReadOnlyHandle("write");
    if (offset > kMaxFileSize || n > kMaxFileSize - offset) {
      return Status(Code::kNoSpace, "write '" + path_ + "': offset out of range");
    }
    if (keep) {
      s = Keep(offset, buf, n);
      if (!s.ok()) return s;
    }
    env_->counters_.bytes_written += n;
    return Status::Ok();
  }

  Status Sync() override {
    std::lock_guard<std::mutex> l(env_->mu_);
    Status s = env_->Charge(false, true);
    if (s.ok() && !env_->crashed_ && env_->logging_) {
      env_->log_.push_back({MemEnv::LogEntry::Kind::kSync, path_, 0, {}});
    }
    return s;
  }

  Status Size(uint64_t* size) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    Status s = env_->Charge(false, false);
    if (!s.ok()) return s;
    *size = node_->bytes.size();
    return Status::Ok();
  }

  Status Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    Status s = env_->Charge(false, false);
    if (!s.ok()) return s;
    if (!exclusive_) return ReadOnlyHandle("truncate");
    if (env_->crashed_) return Status::Ok();
    s = Resize(&node_->bytes, size, path_);
    if (s.ok() && env_->logging_) {
      env_->log_.push_back({MemEnv::LogEntry::Kind::kTruncate, path_, size, {}});
    }
    return s;
  }

 private:
  // Copies bytes into the file, growing it (zero-filled) as needed. mu_ is held.
  Status Keep(uint64_t offset, const void* buf, size_t n) {
    if (n == 0) return Status::Ok();
    std::vector<uint8_t>& b = node_->bytes;
    if (offset + n > b.size()) {
      Status s = Resize(&b, offset + n, path_);
      if (!s.ok()) return s;
    }
    std::copy_n(static_cast<const uint8_t*>(buf), n, b.data() + offset);
    if (env_->logging_) {
      const auto* p = static_cast<const uint8_t*>(buf);
      env_->log_.push_back(
          {MemEnv::LogEntry::Kind::kWrite, path_, offset, std::vector<uint8_t>(p, p + n)});
    }
    return Status::Ok();
  }

  // What a POSIX file opened O_RDONLY answers to a write (EBADF).
  Status ReadOnlyHandle(const char* op) const {
    return Status(Code::kIoError, std::string(op) + " '" + path_ + "': file is open read-only");
  }

  MemEnv* const env_;
  const std::shared_ptr<MemEnv::Node> node_;
  const std::string path_;
  const bool exclusive_;
};

MemEnv::MemEnv() = default;
MemEnv::~MemEnv() = default;

Status MemEnv::Charge(bool is_write, bool is_sync) {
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

Status MemEnv::Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) {
  out->reset();
  std::lock_guard<std::mutex> l(mu_);
  Status s = Charge(false, false);
  if (!s.ok()) return s;
  if (directories_.count(path) != 0) {
    return Status(Code::kAccessDenied, "open '" + path + "': is a directory");
  }
  auto it = files_.find(path);
  std::shared_ptr<Node> node;
  bool is_new = false;
  if (it != files_.end()) {
    node = it->second;
    if (mode != OpenMode::kReadOnly && node->read_only) {
      return Status(Code::kAccessDenied, "open '" + path + "': file is read-only");
    }
  } else if (mode != OpenMode::kCreate) {
    return Status(Code::kNotFound, "open '" + path + "': no such file");
  } else {
    node = std::make_shared<Node>();
    is_new = true;
  }
  bool exclusive = mode != OpenMode::kReadOnly;
  if (node->exclusive || (exclusive && node->shared > 0)) {
    return Status(Code::kBusy, "open '" + path + "': file is open elsewhere");
  }
  // Everything that may run out of memory comes before the first change that cannot be undone,
  // so that a failed open leaves the file, its lock and the log as they were.
  const bool log_create = logging_ && mode == OpenMode::kCreate;
  LogEntry created{LogEntry::Kind::kTruncate, log_create ? path : std::string(), 0, {}};
  if (log_create) log_.reserve(log_.size() + 1);
  if (is_new) files_[path] = node;
  std::unique_ptr<MemFile> file;
  try {
    file = std::make_unique<MemFile>(this, node, path, exclusive);
  } catch (...) {
    if (is_new) files_.erase(path);
    throw;
  }
  if (mode == OpenMode::kCreate) node->bytes.clear();
  if (log_create) log_.push_back(std::move(created));
  if (exclusive) {
    node->exclusive = true;
  } else {
    ++node->shared;
  }
  *out = std::move(file);
  return Status::Ok();
}

Status MemEnv::CreateWith(const std::string& path, const void* image, size_t n, bool sync,
                          std::unique_ptr<File>* out) {
  Status s = CreateNewWith(path, image, n, sync, out);
  // An existing file (or a directory) is handled as any other Env does.
  if (s.code() == Code::kExists) return Env::CreateWith(path, image, n, sync, out);
  return s;
}

Status MemEnv::CreateNewWith(const std::string& path, const void* image, size_t n, bool sync,
                             std::unique_ptr<File>* out) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (files_.count(path) != 0 || directories_.count(path) != 0) {
      return Status(Code::kExists, "create '" + path + "': a file is there already");
    }
    Status s = Charge(false, false);
    if (!s.ok()) return s;
    s = Charge(true, false);
    const uint64_t crash_at = faults_.crash_after_writes;
    const bool keep = !crashed_;
    if (crash_at != 0 && counters_.writes >= crash_at) crashed_ = true;
    if (!s.ok()) return s;
    auto node = std::make_shared<Node>();
    node->exclusive = true;
    if (keep) {
      const auto* bytes = static_cast<const uint8_t*>(image);
      node->bytes.assign(bytes, bytes + n);
    }
    auto file = std::make_unique<MemFile>(this, node, path, true);
    // Past the crash point the file never appears, though the caller is told it did.
    if (keep) {
      if (logging_) log_.push_back({LogEntry::Kind::kWrite, path, 0, node->bytes});
      files_[path] = node;
      counters_.bytes_written += n;
    }
    *out = std::move(file);
  }
  return sync ? (*out)->Sync() : Status::Ok();
}

bool MemEnv::Exists(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  return files_.count(path) != 0 || directories_.count(path) != 0;
}

void MemEnv::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> l(mu_);
  faults_ = faults;
  // Held internally as positions in the running counts.
  if (faults_.fail_call != 0) faults_.fail_call += counters_.calls;
  if (faults_.crash_after_writes != 0) faults_.crash_after_writes += counters_.writes;
  failing_ = false;
  crashed_ = false;
}

MemEnv::Counters MemEnv::counters() const {
  std::lock_guard<std::mutex> l(mu_);
  return counters_;
}

void MemEnv::ResetCounters() {
  std::lock_guard<std::mutex> l(mu_);
  // Armed faults stay where they were; one already passed cannot trip again.
  faults_.fail_call = faults_.fail_call > counters_.calls ? faults_.fail_call - counters_.calls : 0;
  faults_.crash_after_writes = faults_.crash_after_writes > counters_.writes
                                   ? faults_.crash_after_writes - counters_.writes
                                   : 0;
  counters_ = Counters{};
}

bool MemEnv::crashed() const {
  std::lock_guard<std::mutex> l(mu_);
  return crashed_;
}

std::vector<uint8_t> MemEnv::Contents(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return {};
  return it->second->bytes;
}

void MemEnv::SetContents(const std::string& path, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> l(mu_);
  std::shared_ptr<Node>& node = files_[path];
  if (!node) node = std::make_shared<Node>();
  node->bytes = std::move(bytes);  // open Files see the new contents, as with a shared inode
}

void MemEnv::Remove(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  // Files still open keep their node, like an unlinked file that stays open.
  files_.erase(path);
  directories_.erase(path);
}

void MemEnv::SetReadOnly(const std::string& path, bool read_only) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = files_.find(path);
  if (it != files_.end()) it->second->read_only = read_only;
}

void MemEnv::MakeDirectory(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  directories_[path] = true;
}

uint64_t MemEnv::open_files() const {
  std::lock_guard<std::mutex> l(mu_);
  return open_files_;
}

void MemEnv::SetLogging(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  logging_ = on;
}

std::vector<MemEnv::LogEntry> MemEnv::TakeLog() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<LogEntry> out;
  out.swap(log_);
  return out;
}

void PowerLossFile::Apply(const MemEnv::LogEntry& entry) {
  switch (entry.kind) {
    case MemEnv::LogEntry::Kind::kWrite:
      Write(entry.offset, entry.data.data(), entry.data.size());
      break;
    case MemEnv::LogEntry::Kind::kTruncate:
      Truncate(entry.offset);
      break;
    case MemEnv::LogEntry::Kind::kSync:
      Sync();
      break;
  }
}

void PowerLossFile::Write(uint64_t offset, const uint8_t* data, size_t n) {
  if (n == 0) return;
  const size_t index = writes_.size();
  writes_.emplace_back(data, data + n);
  offsets_.push_back(offset);
  for (size_t begin = 0; begin < n;) {
    const uint64_t at = offset + begin;
    const size_t size = static_cast<size_t>(std::min<uint64_t>(n - begin, kUnit - at % kUnit));
    pieces_.push_back(Piece{at, index, begin, size});
    begin += size;
  }
}

void PowerLossFile::Sync() {
  durable_ = Current();
  writes_.clear();
  offsets_.clear();
  pieces_.clear();
}

void PowerLossFile::Truncate(uint64_t size) {
  Sync();
  durable_.resize(static_cast<size_t>(size));
}

std::vector<uint8_t> PowerLossFile::Image(const std::vector<size_t>& order) const {
  std::vector<uint8_t> image = durable_;
  for (size_t i : order) {
    const Piece& p = pieces_.at(i);
    const uint64_t end = p.offset + p.size;
    if (image.size() < end) image.resize(static_cast<size_t>(end));
    std::copy_n(writes_[p.write].data() + p.begin, p.size, image.data() + p.offset);
  }
  return image;
}

std::vector<uint8_t> PowerLossFile::Current() const {
  std::vector<uint8_t> image = durable_;
  for (size_t w = 0; w < writes_.size(); ++w) {
    const uint64_t end = offsets_[w] + writes_[w].size();
    if (image.size() < end) image.resize(static_cast<size_t>(end));
    std::copy(writes_[w].begin(), writes_[w].end(), image.data() + offsets_[w]);
  }
  return image;
}

}  // namespace cfb
