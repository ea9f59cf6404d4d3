// The POSIX Env: open(2) and flock(2) for opening and locking, pread/pwrite for I/O, fdatasync
// for durability. A file's status is taken without its times, and its identity across opens
// comes from the process's watch (file_watch.h), from the times only where no watch sees every
// writer.
//
// Locks are flock locks. They belong to the open file description, so a second open of the same
// file conflicts even inside one process (unlike POSIX record locks, which a process shares with
// itself), and the kernel drops them when the last descriptor closes, including when the process
// dies.

#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "cfb/env.h"
#include "io/file_times.h"
#include "io/file_watch.h"
#include "io/open_hook.h"

namespace cfb {
namespace {

std::string ErrnoText(int err) { return std::system_category().message(err); }

// Maps an errno from a read, write, sync or resize to a Status.
Status IoError(const char* op, const std::string& path, int err) {
  Code code = Code::kIoError;
  // EFBIG: the process's file size limit or the file system's maximum file size.
  if (err == ENOSPC || err == EDQUOT || err == EFBIG) code = Code::kNoSpace;
  return Status(code, std::string(op) + " '" + path + "': " + ErrnoText(err));
}

Status OpenError(const std::string& path, int err) {
  Code code = Code::kIoError;
  switch (err) {
    case ENOENT:
    case ENOTDIR:  // a component of the path is a file: there is no such file either
      code = Code::kNotFound;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: code = Code::kAccessDenied; break;
    default: break;
  }
  return Status(code, "open '" + path + "': " + ErrnoText(err));
}

// Offsets are passed to pread/pwrite as off_t; anything at or past its range cannot exist.
bool OffsetFits(uint64_t offset, size_t n) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  return offset <= kMax && n <= kMax - offset;
}

// What the engine asks of a file's status: never its times. Asking for them marks them seen, and
// the kernel then stamps the file's next change with a fine-grained time, which dirties the inode
// and makes the next fdatasync write it too.
struct FileStat {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  nlink_t nlink = 0;
  uint64_t size = 0;
};

// statx without the time fields; stat where the kernel has no statx. flags as for fstatat.
bool StatAt(int dirfd, const char* path, int flags, FileStat* out) {
#if defined(__linux__) && defined(STATX_TYPE)
  struct statx sx;
  if (::statx(dirfd, path, flags, STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE, &sx) == 0) {
    out->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out->ino = static_cast<ino_t>(sx.stx_ino);
    out->mode = sx.stx_mode;
    out->nlink = sx.stx_nlink;
    out->size = sx.stx_size;
    return true;
  }
  if (errno != ENOSYS) return false;
#endif
  struct stat st;
  if (::fstatat(dirfd, path, &st, flags) != 0) return false;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->mode = st.st_mode;
  out->nlink = st.st_nlink;
  out->size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool StatFd(int fd, FileStat* out) { return StatAt(fd, "", AT_EMPTY_PATH, out); }
bool StatPath(const std::string& path, FileStat* out) { return StatAt(AT_FDCWD, path.c_str(), 0, out); }

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // st: the file's status, taken while its lock was already held.
  PosixFile(int fd, std::string path, const FileStat& st) : PosixFile(fd, std::move(path)) {
    st_ = st;
    st_valid_ = true;
  }
  ~PosixFile() override {
    ::close(fd_);  // also releases the flock
    // After the close, so that the watch takes this file's own close for its own.
    if (watched_) internal::FileWatch::Instance().Leave(wd_, seal_, std::move(note_), wrote_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  // The process's watch took this file as the open locked it (FileWatch::Join): its holder now.
  void AdoptWatch(int wd, uint64_t seal) {
    watch_asked_ = true;
    watched_ = true;
    wd_ = wd;
    seal_at_open_ = seal;
  }

  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (!OffsetFits(offset, n)) {
      return Status(Code::kInvalidArgument, "read '" + path_ + "': offset out of range");
    }
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        *got = done;
        return IoError("read", path_, errno);
      }
      if (r == 0) break;  // end of file
      done += static_cast<size_t>(r);
    }
    *got = done;
    return Status::Ok();
  }

  Status WriteAt(uint64_t offset, const void* buf, size_t n) override {
    if (!OffsetFits(offset, n)) {
      return Status(Code::kNoSpace, "write '" + path_ + "': offset out of range");
    }
    const auto* p = static_cast<const char*>(buf);
    size_t done = 0;
    st_valid_ = false;
    times_valid_ = false;
    wrote_ = true;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return IoError("write", path_, errno);
      }
      if (r == 0) {
        // pwrite makes no progress only when the device refuses to take more.
        return Status(Code::kNoSpace, "write '" + path_ + "': no bytes written");
      }
      done += static_cast<size_t>(r);
    }
    return Status::Ok();
  }

  Status Sync() override {
    // After a failed fdatasync the kernel may already have dropped the dirty pages and marked
    // them clean, so a second call can succeed without the data ever reaching the disk. Once a
    // sync has failed, every later one on this file fails too.
    if (sync_failed_) {
      return Status(Code::kIoError, "sync '" + path_ + "': an earlier sync failed");
    }
    int r;
    do {
      r = ::fdatasync(fd_);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      int err = errno;
      sync_failed_ = true;
      return IoError("sync", path_, err);
    }
    return Status::Ok();
  }

  Status Size(uint64_t* size) override {
    if (!Stat()) return IoError("stat", path_, errno);
    *size = st_.size;
    return Status::Ok();
  }

  // Watched: device, inode, size and the seal the watch keeps while nothing happens to the file.
  // Else device, inode, size and the modification and change times.
  std::string Identity() override {
    if (!Stat()) return std::string();
    if (Watched()) {
      // Unsealed: a number no seal will have, so that nothing learned before matches.
      if (seal_at_open_ == 0) return WatchedIdentity(internal::FileWatch::Instance().Reserve());
      // Asked a few times an open: made again only when the size moved.
      if (sealed_identity_.empty() || sealed_size_ != st_.size) {
        sealed_identity_ = WatchedIdentity(seal_at_open_);
        sealed_size_ = st_.size;
      }
      return sealed_identity_;
    }
    return TimesIdentity();
  }

  std::string IdentityAfterClose() override {
    if (!Stat()) return std::string();
    if (Watched()) {
      seal_ = internal::FileWatch::Instance().Reserve();
      return WatchedIdentity(seal_);
    }
    return IdentityIsRacy() ? std::string() : TimesIdentity();
  }

  bool IdentityIsRacy() override {
    if (Stat() && Watched()) return false;  // the watch sees a change in any clock tick
    return !Times() || internal::TimesAreRacy(times_);
  }

  bool IsWatched() override { return Stat() && Watched(); }

  // Evidence for another process, which this process's watch does not serve: the times, trusted
  // only under the whole-second rule.
  std::string Stamp() override {
    if (!Times() || internal::TimesAreRacy(times_)) return std::string();
    return internal::StampOf(times_);
  }

  bool ReadNote(std::string* value) override {
    char buf[256];
    const ssize_t n = ::fgetxattr(fd_, internal::kNoteAttribute, buf, sizeof buf);
    if (n < 0) return false;
    value->assign(buf, size_t(n));
    return true;
  }

  bool WriteNote(const std::string& value) override {
    // The change time moves: what Identity() said of the file no longer holds.
    st_valid_ = false;
    times_valid_ = false;
    wrote_ = true;
    return ::fsetxattr(fd_, internal::kNoteAttribute, value.data(), value.size(), 0) == 0;
  }

  bool KeepNoteWhenLetGo(const std::string& before_stamp, const std::string& after_stamp) override {
    if (!Stat() || !Watched()) return false;
    note_ = internal::FileWatch::Note{path_, before_stamp, after_stamp};
    return true;
  }

  Status Truncate(uint64_t size) override {
    if (!OffsetFits(size, 0)) {
      return Status(Code::kNoSpace, "truncate '" + path_ + "': size out of range");
    }
    int r;
    st_valid_ = false;
    times_valid_ = false;
    wrote_ = true;
    do {
      r = ::ftruncate(fd_, static_cast<off_t>(size));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return IoError("truncate", path_, errno);
    return Status::Ok();
  }

  // A hole where the file system makes one; zeros written where it cannot.
  Status ZeroRange(uint64_t offset, uint64_t n) override {
    if (!OffsetFits(offset, n)) {
      return Status(Code::kInvalidArgument, "clear '" + path_ + "': offset out of range");
    }
#if defined(__linux__) && defined(FALLOC_FL_PUNCH_HOLE)
    st_valid_ = false;
    wrote_ = true;
    int r;
    do {
      r = ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                      static_cast<off_t>(n));
    } while (r != 0 && errno == EINTR);
    if (r == 0) return Status::Ok();
    if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return IoError("clear", path_, errno);
#endif
    return File::ZeroRange(offset, n);
  }

 private:
  // The file's status as of the last call that could change it. While the lock is held only this
  // descriptor writes, so what the file's own writes and truncations leave unchanged stays true.
  bool Stat() {
    if (st_valid_) return true;
    if (!StatFd(fd_, &st_)) return false;
    st_valid_ = true;
    return true;
  }

  // The times too, for files no watch sees; kept as the status is.
  bool Times() {
    if (times_valid_) return true;
    if (::fstat(fd_, &times_) != 0) return false;
    times_valid_ = true;
    return true;
  }

  // Whether the process's watch holds this file; asked once, at the first identity question.
  bool Watched() {
    if (!watch_asked_) {
      watch_asked_ = true;
      watched_ = internal::FileWatch::Instance().Join(fd_, st_.dev, st_.ino, &wd_, &seal_at_open_);
    }
    return watched_;
  }

  // device:inode:size:w<watch>:<seal>, made with one allocation: asked at every open and close.
  std::string WatchedIdentity(uint64_t seal) const {
    std::string out;
    out.reserve(80);
    auto number = [&out](uint64_t v) {
      char digits[24];
      out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
    };
    number(uint64_t(st_.dev));
    out += ':';
    number(uint64_t(st_.ino));
    out += ':';
    number(st_.size);
    out += ":w";
    number(uint64_t(wd_));
    out += ':';
    number(seal);
    return out;
  }

  std::string TimesIdentity() {
    if (!Times()) return std::string();
    const struct stat& st = times_;
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  }

  const int fd_;
  const std::string path_;
  bool sync_failed_ = false;
  FileStat st_;
  bool st_valid_ = false;
  struct stat times_ {};
  bool times_valid_ = false;
  bool watch_asked_ = false;
  bool watched_ = false;
  int wd_ = -1;
  uint64_t seal_at_open_ = 0;  // the seal the file had when this File joined the watch
  std::string sealed_identity_;  // Identity() under that seal, made at that size
  uint64_t sealed_size_ = 0;
  uint64_t seal_ = 0;          // the seal reserved for the next open
  bool wrote_ = false;         // anything written, truncated, cleared or noted through this File
  std::optional<internal::FileWatch::Note> note_;  // for the watch to write when it lets the file go
};

// Closes a descriptor on every early return of Open.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// O_NONBLOCK keeps open() from waiting for a writer when the path names a FIFO, and a device
// from waiting for its line; O_NOCTTY keeps a terminal from becoming ours. Both matter only until
// the descriptor is known to be a regular file's.
constexpr int kBaseFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Refuses anything but a regular file before the descriptor is read or written.
Status CheckType(const FileStat& st, const std::string& path) {
  if (S_ISDIR(st.mode)) return Status(Code::kAccessDenied, "open '" + path + "': is a directory");
  if (!S_ISREG(st.mode)) return Status(Code::kAccessDenied, "open '" + path + "': not a regular file");
  return Status::Ok();
}

// Lets the reads and writes of a regular file wait as they should. F_SETFL sets only the status
// flags (O_APPEND, O_NONBLOCK and the like), none of which is wanted now; the access mode stays.
Status ClearStatusFlags(int fd, const std::string& path) {
  if (::fcntl(fd, F_SETFL, 0) != 0) return IoError("fcntl", path, errno);
  return Status::Ok();
}

Status CheckRegular(int fd, const std::string& path) {
  FileStat st;
  if (!StatFd(fd, &st)) return IoError("stat", path, errno);
  Status s = CheckType(st, path);
  return s.ok() ? ClearStatusFlags(fd, path) : s;
}

// The file an open holds in the process's watch until a File takes it over; let go (after the
// descriptor's close, which is declared after it) on every early return.
struct WatchHold {
  bool held = false;
  int wd = -1;
  uint64_t seal = 0;
  WatchHold() = default;
  WatchHold(const WatchHold&) = delete;
  WatchHold& operator=(const WatchHold&) = delete;
  ~WatchHold() {
    if (held) internal::FileWatch::Instance().Leave(wd, 0, std::nullopt, false);
  }
};

// Refuses a path that names anything but a regular file without opening it: opening a device
// or a FIFO, even without reading or writing, can act on it (rewind a tape, hang up a line). A
// missing path passes; the open then tells.
Status CheckRegularPath(const std::string& path) {
  FileStat st;
  if (!StatPath(path, &st)) return Status::Ok();
  if (S_ISDIR(st.mode)) return Status(Code::kAccessDenied, "open '" + path + "': is a directory");
  if (!S_ISREG(st.mode)) return Status(Code::kAccessDenied, "open '" + path + "': not a regular file");
  return Status::Ok();
}

// True while path still names the file open at fd: no one renamed another file over it or
// removed it since it was opened. Its link count tells a removed file on a file system that
// gives a freed inode number to a new file.
bool StillAtPath(const FileStat& opened, const std::string& path) {
  FileStat now;
  if (!StatPath(path, &now)) return false;
  return opened.nlink > 0 && now.dev == opened.dev && now.ino == opened.ino && now.nlink == opened.nlink;
}

std::atomic<void (*)(const std::string&)> before_lock_hook{nullptr};

// How often a file replaced between open and lock is opened again before the open gives up.
constexpr int kReopens = 16;

// A flock goes when the open file description that holds it is released, and that is not always
// by the time close() returns: when another task holds a passing reference to the description,
// the lock goes when that task lets go, a moment later. On a loaded machine a file this process
// had just closed refused its next open for some microseconds, though nobody had it open. So a
// refused lock is tried again a few times, over about a millisecond and a half, before the file
// counts as open elsewhere. True when the lock is held; errno tells why not.
bool LockSoon(int fd, int op, const std::string& path) {
  constexpr long kPausesNs[] = {25'000, 50'000, 100'000, 200'000, 400'000, 800'000};
  for (size_t attempt = 0;; ++attempt) {
    if (void (*hook)(const std::string&) = before_lock_hook.load(std::memory_order_acquire)) hook(path);
    int r;
    do {
      r = ::flock(fd, op);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return true;
    if (errno != EWOULDBLOCK || attempt == std::size(kPausesNs)) return false;
    struct timespec pause = {0, kPausesNs[attempt]};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    errno = EWOULDBLOCK;
  }
}

class PosixEnv final : public Env {
 public:
  Status Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) override {
    out->reset();
    // A file renamed over the path, or removed, after it was opened but before it was locked is
    // no longer the one that readers find there: what is written into it is lost. Such a file
    // is let go and the path opened again.
    for (int attempt = 0;; ++attempt) {
      bool replaced = false;
      Status s = OpenOnce(path, mode, out, &replaced);
      if (!replaced) return s;
      if (attempt >= kReopens) {
        return Status(Code::kBusy, "open '" + path + "': the file keeps being replaced while it is opened");
      }
    }
  }

 private:
  // One open and lock. *replaced: the file locked is no longer at path; nothing was changed.
  static Status OpenOnce(const std::string& path, OpenMode mode, std::unique_ptr<File>* out, bool* replaced) {
    WatchHold watch;  // before the descriptor's guard: let go after the close
    bool created = false;
    int fd = -1;
    Status regular = CheckRegularPath(path);
    if (!regular.ok()) return regular;
    if (mode == OpenMode::kCreate) {
      // O_EXCL tells whether this call created the file. An existing one is emptied only once
      // its lock is held, so that a failed open leaves it as it was. The loop covers a file
      // removed between the two opens.
      for (int attempt = 0; fd < 0; ++attempt) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kBaseFlags, 0644);
        if (fd >= 0) {
          created = true;
          break;
        }
        if (errno == EINTR) continue;
        if (errno != EEXIST || attempt >= 16) return OpenError(path, errno);
        regular = CheckRegularPath(path);
        if (!regular.ok()) return regular;
        fd = ::open(path.c_str(), O_RDWR | kBaseFlags);
        if (fd < 0 && errno != ENOENT && errno != EINTR) return OpenError(path, errno);
      }
    } else {
      int access = mode == OpenMode::kReadOnly ? O_RDONLY : O_RDWR;
      do {
        fd = ::open(path.c_str(), access | kBaseFlags);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) return OpenError(path, errno);
    }
    FdGuard guard(fd);

    // Locked before the status is taken, so that it stays true while the lock is held. Locking
    // touches nothing of what the descriptor leads to: anything but a regular file is refused
    // after it, with the same status.
    const int op = (mode == OpenMode::kReadOnly ? LOCK_SH : LOCK_EX) | LOCK_NB;
    if (!LockSoon(fd, op, path)) {
      // A file this call created but another opener locked first is that opener's now: it
      // stays.
      if (errno == EWOULDBLOCK) {
        return Status(Code::kBusy, "open '" + path + "': file is open elsewhere");
      }
      return IoError("lock", path, errno);
    }

    FileStat st;
    if (!StatFd(fd, &st)) return IoError("stat", path, errno);
    regular = CheckType(st, path);
    if (!regular.ok()) return regular;
    watch.held = internal::FileWatch::Instance().Join(fd, st.dev, st.ino, &watch.wd, &watch.seal);
    // O_NONBLOCK does nothing to a regular file's reads and writes on the local file systems the
    // watch takes; elsewhere (a network or FUSE file system) it is cleared all the same.
    if (!watch.held) {
      regular = ClearStatusFlags(fd, path);
      if (!regular.ok()) return regular;
    }
    // A seal the watch kept says nothing happened to this file since this process last closed it,
    // the time between this open and its lock included: a rename over it or its removal changes
    // its link count, which the watch sees. Without one the path is looked up again.
    if ((!watch.held || watch.seal == 0) && !StillAtPath(st, path)) {
      *replaced = true;
      return Status::Ok();
    }
    // Root may write any file; a file without a single write bit is read-only all the same.
    if (mode != OpenMode::kReadOnly && !created && (st.mode & 0222) == 0) {
      return Status(Code::kAccessDenied, "open '" + path + "': file is read-only");
    }

    if (mode == OpenMode::kCreate && !created && st.size != 0) {
      int r;
      do {
        r = ::ftruncate(fd, 0);
      } while (r != 0 && errno == EINTR);
      if (r != 0) return IoError("truncate", path, errno);
    }
    // Allocated before the descriptor changes hands, so that running out of memory closes it
    // and gives up the lock.
    bool truncated = mode == OpenMode::kCreate && !created && st.size != 0;
    auto* file = truncated ? new PosixFile(fd, path) : new PosixFile(fd, path, st);
    if (watch.held) file->AdoptWatch(watch.wd, watch.seal);
    watch.held = false;
    guard.release();
    out->reset(file);
    return Status::Ok();
  }

 public:
  // A path where nothing is yet is made anew; a name that another process takes meanwhile is
  // its file: kBusy, and it stays.
  Status CreateWith(const std::string& path, const void* image, size_t n, bool sync,
                    std::unique_ptr<File>* out) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return Env::CreateWith(path, image, n, sync, out);
    Status s = CreateNewWith(path, image, n, sync, out);
    if (s.code() == Code::kExists)
      return Status(Code::kBusy, "create '" + path + "': another process created it first");
    return s;
  }

  // A new file is made unnamed in its directory (O_TMPFILE), filled, and only then linked under
  // its name, so that it appears whole or not at all. The link replaces nothing.
  Status CreateNewWith(const std::string& path, const void* image, size_t n, bool sync,
                       std::unique_ptr<File>* out) override {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd;
    do {
      fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return OpenError(path, errno);
      return CreateExclusively(path, image, n, sync, out);  // no O_TMPFILE on this file system
    }
    FdGuard guard(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return IoError("lock", path, errno);
    std::unique_ptr<PosixFile> file(new PosixFile(fd, path));
    guard.release();
    Status s = file->WriteAt(0, image, n);
    if (s.ok() && sync) s = file->Sync();
    if (!s.ok()) return s;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) return Status(Code::kExists, "create '" + path + "': a file is there already");
      if (errno != ENOENT) return IoError("link", path, errno);
      return CreateExclusively(path, image, n, sync, out);  // no /proc to link through
    }
    if (sync) SyncDirectory(dir);
    *out = std::move(file);
    return Status::Ok();
  }

  bool Exists(const std::string& path) override {
    FileStat st;
    return StatPath(path, &st);
  }

 private:
  // Best effort, its result not acted on: the file is synced whole before it is named, so a name
  // that a power cut loses leaves no file at all, which a new file may be.
  static void SyncDirectory(const std::string& dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }

  // Where no unnamed file can be linked: O_EXCL makes the name, which then shows an empty file
  // until the image is written. A failed write removes the file this call made.
  static Status CreateExclusively(const std::string& path, const void* image, size_t n, bool sync,
                                  std::unique_ptr<File>* out) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kBaseFlags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == EEXIST) return Status(Code::kExists, "create '" + path + "': a file is there already");
      return OpenError(path, errno);
    }
    FdGuard guard(fd);
    Status s = CheckRegular(fd, path);
    if (!s.ok()) return s;
    // Another opener that locked the new file first has it now: it stays.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Status(Code::kBusy, "open '" + path + "': file is open elsewhere");
      return IoError("lock", path, errno);
    }
    std::unique_ptr<PosixFile> file(new PosixFile(fd, path));
    guard.release();
    s = file->WriteAt(0, image, n);
    if (s.ok() && sync) s = file->Sync();
    if (!s.ok()) {
      ::unlink(path.c_str());  // best effort: the failure returned is the write's
      return s;
    }
    if (sync) {
      const size_t slash = path.rfind('/');
      SyncDirectory(slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash)));
    }
    *out = std::move(file);
    return Status::Ok();
  }
};

}  // namespace

void SetBeforeLockHookForTesting(void (*hook)(const std::string& path)) {
  before_lock_hook.store(hook, std::memory_order_release);
}

void SetFileWatchForTesting(bool on) { internal::FileWatch::SetEnabled(on); }

void LetGoOfWatchedFilesForTesting() { internal::FileWatch::Instance().LetGoAll(); }

Env* Env::Default() {
  // Created on first use and destroyed with the module, so that loading and unloading a library
  // that holds the engine leaves nothing behind. Files must be closed before that.
  static PosixEnv env;
  return &env;
}

}  // namespace cfb

#endif  // !_WIN32
