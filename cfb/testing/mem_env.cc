// MemEnv: files as byte vectors, locks as counters.
//
// The log (SetLogging) records exactly what reached the files, so replaying it rebuilds them.

#include "cfb/testing/mem_env.h"

#include <algorithm>
#include <new>
#include <set>
#include <string>
#include <utility>

namespace cfb {

// Keeps each file's bytes, lock state, modification time and note in a node that the path map and
// the open handles share, so removing a path leaves its handles working. Open and CreateNewWith
// check and take a node's lock under the one mutex, then hand out a handle whose destructor gives
// the lock back. Reads, writes and syncs go through that handle, which works on the node and,
// while logging or page counting is on, appends to the lists that TakeLog and TakeSyncCounts
// empty.
struct MemEnv::Node {
  std::vector<uint8_t> bytes;
  bool read_only = false;
  bool exclusive = false;  // held by a kReadWrite or kCreate File
  int shared = 0;          // kReadOnly Files holding it
  uint64_t number = 0;     // which file it is, as an inode number tells
  int64_t mtime = 0;       // its modification time (SetClock)
  bool has_note = false;
  std::string note;
  // Since the last sync, while pages are counted: the pages written, and the write calls.
  std::set<uint64_t> unsynced_pages;
  uint64_t unsynced_writes = 0;
};

namespace {

// A file in memory may not grow past this; the engine's own limits are far below it.
constexpr uint64_t kMaxFileSize = uint64_t{1} << 40;

Status Resize(std::vector<uint8_t>* bytes, uint64_t size, const std::string& path) {
  // Tested before the cast and the allocation; a size of exactly kMaxFileSize still passes. Bytes
  // gained by growing are zero, and a failed allocation leaves the vector as it was.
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

// The count a sync would take of what was written to node since the last one.
MemEnv::SyncCount CountOf(const std::string& path, const MemEnv::Node& node) {
  MemEnv::SyncCount c{path, node.unsynced_writes, node.unsynced_pages.size(), 0};
  uint64_t next = 0;
  for (uint64_t page : node.unsynced_pages) {
    // The set is ordered, so a page that does not follow its predecessor starts a run: pages 0, 1,
    // 2 and 7 give 2 runs. The test for zero runs catches a first page 0, which equals the initial
    // next.
    if (c.runs == 0 || page != next) ++c.runs;
    next = page + 1;
  }
  return c;
}

}  // namespace

// One open handle. Its methods lock the Env's mutex and reach the Env through a plain pointer, so
// the MemEnv must outlive its handles.
class MemFile final : public File {
 public:
  // Only counts the handle; the caller marks the node as locked, in the way that matches
  // exclusive.
  MemFile(MemEnv* env, std::shared_ptr<MemEnv::Node> node, std::string path, bool exclusive)
      : env_(env), node_(std::move(node)), path_(std::move(path)), exclusive_(exclusive) {
    ++env_->open_files_;  // mu_ is held by Open
  }

  ~MemFile() override {
    // The mutex is not recursive, so a handle must not be destroyed by code that already holds
    // mu_.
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
    const std::vector<uint8_t>& b = node_->bytes;
    // Reading at or past the end succeeds with *got at 0. This test also keeps the subtraction
    // below from wrapping: with 10 bytes, offset 8 and n 4, avail is 2 and *got becomes 2.
    if (offset >= b.size() || n == 0) return Status::Ok();
    size_t avail = b.size() - static_cast<size_t>(offset);
    size_t k = n < avail ? n : avail;
    std::copy_n(b.data() + offset, k, static_cast<uint8_t*>(buf));
    *got = k;
    return Status::Ok();
  }

  Status WriteAt(uint64_t offset, const void* buf, size_t n) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    if (!exclusive_) return ReadOnlyHandle("write");
    // Subtracting instead of adding avoids overflow for a huge offset or n. Keep relies on this
    // when it computes offset + n.
    if (offset > kMaxFileSize || n > kMaxFileSize - offset) {
      return Status(Code::kNoSpace, "write '" + path_ + "': offset out of range");
    }
    return Keep(offset, buf, n);
  }

  Status Sync() override {
    std::lock_guard<std::mutex> l(env_->mu_);
    if (env_->logging_) env_->log_.push_back({MemEnv::LogEntry::Kind::kSync, path_, 0, {}});
    // The count must be taken before the node's pending pages and calls are cleared. A sync with
    // nothing pending still appends an entry, with zeros.
    if (env_->counting_pages_) env_->sync_counts_.push_back(CountOf(path_, *node_));
    node_->unsynced_pages.clear();
    node_->unsynced_writes = 0;
    return Status::Ok();
  }

  Status Size(uint64_t* size) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    *size = node_->bytes.size();
    return Status::Ok();
  }

  // Only the bytes inside the file, as a hole would: logged as a write of zeros.
  Status ZeroRange(uint64_t offset, uint64_t n) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    if (!exclusive_) return ReadOnlyHandle("clear");
    std::vector<uint8_t>& b = node_->bytes;
    if (offset >= b.size()) return Status::Ok();
    // Clipping to the bytes left keeps the file's size: with 100 bytes, offset 90 and n 50, 10
    // bytes are cleared, and the log entry holds just those 10.
    const size_t k = size_t(std::min<uint64_t>(n, b.size() - offset));
    std::fill_n(b.data() + offset, k, uint8_t(0));
    if (env_->logging_) {
      env_->log_.push_back({MemEnv::LogEntry::Kind::kWrite, path_, offset, std::vector<uint8_t>(k, 0)});
    }
    return Status::Ok();
  }

  std::string Stamp() override {
    std::lock_guard<std::mutex> l(env_->mu_);
    // With a clock, a second change in the same second would keep the same time, so a fresh time
    // proves nothing. A file changed at second 100 has no stamp at 100 or 101 and gets one at 102.
    if (env_->clock_ >= 0 && env_->clock_ - node_->mtime < 2) return std::string();
    // The number tells apart two files made one after the other at the same path, even if size and
    // time agree.
    return "mem:" + std::to_string(node_->number) + ":" + std::to_string(node_->bytes.size()) + ":" +
           std::to_string(node_->mtime);
  }

  bool ReadNote(std::string* value) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    // has_note separates an empty note from none; when false is returned, *value is left
    // untouched.
    if (!env_->notes_ || !node_->has_note) return false;
    *value = node_->note;
    return true;
  }

  bool WriteNote(const std::string& value) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    if (!env_->notes_ || !exclusive_) return false;
    // Neither the modification time nor the log is touched, so writing a note does not alter the
    // file's Stamp().
    node_->note = value;
    node_->has_note = true;
    return true;
  }

  Status Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    if (!exclusive_) return ReadOnlyHandle("truncate");
    env_->Changed(*node_);
    Status s = Resize(&node_->bytes, size, path_);
    if (s.ok() && env_->logging_) {
      // The new size travels in the entry's offset field, where PowerLossFile::Apply looks for it.
      env_->log_.push_back({MemEnv::LogEntry::Kind::kTruncate, path_, size, {}});
    }
    return s;
  }

 private:
  // Copies bytes into the file, growing it (zero-filled) as needed. mu_ is held.
  Status Keep(uint64_t offset, const void* buf, size_t n) {
    // An empty write does not grow the file, change its time or reach the log, and offset + n - 1
    // below cannot wrap.
    if (n == 0) return Status::Ok();
    env_->Changed(*node_);
    std::vector<uint8_t>& b = node_->bytes;
    if (offset + n > b.size()) {
      // Growing comes before copying, so a write that fails for lack of space changes no bytes and
      // is not logged.
      Status s = Resize(&b, offset + n, path_);
      if (!s.ok()) return s;
    }
    std::copy_n(static_cast<const uint8_t*>(buf), n, b.data() + offset);
    if (env_->logging_) {
      const auto* p = static_cast<const uint8_t*>(buf);
      env_->log_.push_back({MemEnv::LogEntry::Kind::kWrite, path_, offset, std::vector<uint8_t>(p, p + n)});
    }
    if (env_->counting_pages_) {
      ++node_->unsynced_writes;
      // Both ends are inclusive: 200 bytes at offset 4000 end at byte 4199 and touch pages 0 and
      // 1. Writing a page again adds a call but no page.
      for (uint64_t page = offset / MemEnv::kPageSize; page <= (offset + n - 1) / MemEnv::kPageSize; ++page)
        node_->unsynced_pages.insert(page);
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

Status MemEnv::Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) {
  // Done before locking, because destroying a MemFile locks mu_ itself. It also releases the old
  // handle's lock, so reopening the same path through the same pointer is not refused as busy.
  out->reset();
  std::lock_guard<std::mutex> l(mu_);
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
    node->number = ++nodes_;
    is_new = true;
  }
  bool exclusive = mode != OpenMode::kReadOnly;
  // Many readers or one writer: a kReadOnly open fails only against an exclusive holder, any other
  // mode against every holder.
  if (node->exclusive || (exclusive && node->shared > 0)) {
    return Status(Code::kBusy, "open '" + path + "': file is open elsewhere");
  }
  // Everything that may run out of memory comes before the first change that cannot be undone,
  // so that a failed open leaves the file, its lock and the log as they were.
  const bool log_create = logging_ && mode == OpenMode::kCreate;
  LogEntry created{LogEntry::Kind::kTruncate, log_create ? path : std::string(), 0, {}};
  // With the room reserved and the path already copied into the entry, the push_back further down
  // cannot throw.
  if (log_create) log_.reserve(log_.size() + 1);
  if (is_new) files_[path] = node;
  std::unique_ptr<MemFile> file;
  try {
    file = std::make_unique<MemFile>(this, node, path, exclusive);
  } catch (...) {
    // Without this, a failed creation would leave an empty file behind at path.
    if (is_new) files_.erase(path);
    throw;
  }
  if (mode == OpenMode::kCreate) {
    // Emptied only after the permission and lock checks, so a refused kCreate leaves the old
    // contents intact.
    node->bytes.clear();
    Changed(*node);
  }
  if (log_create) log_.push_back(std::move(created));
  if (exclusive) {
    node->exclusive = true;
  } else {
    ++node->shared;
  }
  *out = std::move(file);
  return Status::Ok();
}

Status MemEnv::CreateWith(const std::string& path, const void* image, size_t n, bool sync, std::unique_ptr<File>* out) {
  // CreateNewWith has released mu_ when it returns, so the base class can call back into this Env.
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
    auto node = std::make_shared<Node>();
    node->exclusive = true;
    node->number = ++nodes_;
    Changed(*node);
    const auto* bytes = static_cast<const uint8_t*>(image);
    node->bytes.assign(bytes, bytes + n);
    auto file = std::make_unique<MemFile>(this, node, path, true);
    if (logging_) log_.push_back({LogEntry::Kind::kWrite, path, 0, node->bytes});
    // For n of 0, n - 1 would wrap to a huge page range. An image of 4097 bytes marks pages 0 and
    // 1.
    if (counting_pages_ && n != 0) {
      node->unsynced_writes = 1;
      for (uint64_t page = 0; page <= (n - 1) / kPageSize; ++page) node->unsynced_pages.insert(page);
    }
    files_[path] = node;
    *out = std::move(file);
  }
  // Sync locks mu_ itself, so it has to run after the block above has released it.
  return sync ? (*out)->Sync() : Status::Ok();
}

bool MemEnv::Exists(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  return files_.count(path) != 0 || directories_.count(path) != 0;
}

std::vector<uint8_t> MemEnv::Contents(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = files_.find(path);
  // A missing file and an empty one look the same here; Exists tells them apart.
  if (it == files_.end()) return {};
  return it->second->bytes;
}

void MemEnv::SetContents(const std::string& path, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> l(mu_);
  // A new path yields a null pointer, filled in below. The change is not logged, so a replay has
  // to start from these bytes.
  std::shared_ptr<Node>& node = files_[path];
  if (!node) {
    node = std::make_shared<Node>();
    node->number = ++nodes_;
  }
  node->bytes = std::move(bytes);  // open Files see the new contents, as with a shared inode
  Changed(*node);
}

// Without a clock, the counter is shared by all files, so no two changes get the same time. A
// negative clock returns to the counter where it stopped.
void MemEnv::Changed(Node& node) { node.mtime = clock_ >= 0 ? clock_ : int64_t(++changes_); }

void MemEnv::SetClock(int64_t seconds) {
  std::lock_guard<std::mutex> l(mu_);
  clock_ = seconds;
}

void MemEnv::KeepNotes(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  // Turning notes off hides those already stored but does not erase them; they are readable again
  // once notes are back on.
  notes_ = on;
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
  // Checked only by Open, so handles already open for writing keep working. A path without a file
  // is ignored.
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
  // Turning logging off keeps the entries gathered so far until TakeLog.
  logging_ = on;
}

std::vector<MemEnv::LogEntry> MemEnv::TakeLog() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<LogEntry> out;
  out.swap(log_);
  return out;
}

void MemEnv::SetCountingPages(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  counting_pages_ = on;
  // Turning counting off drops what is pending, so that old writes do not show up in the first
  // sync after it is turned on again.
  if (on) return;
  for (auto& [path, node] : files_) {
    node->unsynced_pages.clear();
    node->unsynced_writes = 0;
  }
}

std::vector<MemEnv::SyncCount> MemEnv::TakeSyncCounts() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<SyncCount> out;
  out.swap(sync_counts_);
  return out;
}

MemEnv::SyncCount MemEnv::Unsynced(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = files_.find(path);
  // CountOf only reads, so asking does not change what the next sync will report.
  return it == files_.end() ? SyncCount{path, 0, 0, 0} : CountOf(path, *it->second);
}

}  // namespace cfb
