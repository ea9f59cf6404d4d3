#include "io/file_watch.h"

#if !defined(_WIN32)

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstring>
#include <string>

#include "io/file_times.h"

#if defined(__linux__)
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

namespace cfb::internal {
namespace {

std::atomic<bool> enabled{true};

#if defined(__linux__)
// What a watch must see: writes and truncations, times, mode and link changes, the close of a
// writer (also one that wrote through a shared mapping), a rename and a removal.
constexpr uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;

// File systems whose every change goes through this kernel, so that a watch sees it. Not in the
// list, among others: network file systems (other clients' writes), FUSE (the server's own),
// overlay file systems (changes made in the layers beneath).
bool LocalFileSystem(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0xF2F52010UL:  // f2fs
      return true;
    default: return false;
  }
}
#endif

}  // namespace

FileWatch& FileWatch::Instance() {
  // Created on first use and destroyed with the module, its descriptor closed, so that unloading a
  // library that holds the engine leaves nothing behind. Files must be closed before that.
  static FileWatch watch;
  return watch;
}

// The handlers go with the module when it is unloaded.
FileWatch::FileWatch() { ::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild); }

// The process ends (or the module goes): the notes of the files no one holds are written now.
FileWatch::~FileWatch() {
  LetGoAll();
  if (fd_ >= 0) ::close(fd_);
}

// A forked child must not read its parent's events (the parent would miss them), nor hold the
// parent's lock: it lets the inherited descriptor go and starts a watch of its own when it needs
// one. Its seals go on from the parent's, so none of the parent's hints it inherited matches.
void FileWatch::BeforeFork() { Instance().mu_.lock(); }
void FileWatch::AfterForkInParent() { Instance().mu_.unlock(); }
void FileWatch::AfterForkInChild() {
  FileWatch& w = Instance();
  if (w.fd_ >= 0) ::close(w.fd_);
  w.fd_ = -1;
  w.entries_.clear();
  w.mu_.unlock();
}

void FileWatch::SetEnabled(bool on) { enabled.store(on, std::memory_order_relaxed); }
bool FileWatch::Enabled() { return enabled.load(std::memory_order_relaxed); }

uint64_t FileWatch::Reserve() {
  std::lock_guard<std::mutex> l(mu_);
  return ++next_seal_;
}

FileWatch::WatchedFile* FileWatch::Find(int wd) {
  for (WatchedFile& e : entries_) {
    if (e.wd == wd) return &e;
  }
  return nullptr;
}

#if defined(__linux__)

bool FileWatch::Ready() {
  if (fd_ >= 0) return true;
  if (failed_) return false;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) failed_ = true;
  return fd_ >= 0;
}

void FileWatch::Drain() {
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: nothing more queued
    // Room left for the longest event: the read took every event queued when it was made.
    const bool all = size_t(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buf;
    for (ssize_t at = 0; at + ssize_t(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      at += ssize_t(sizeof ev) + ssize_t(ev.len);
      if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        // Events were dropped: nothing sealed can be trusted.
        for (WatchedFile& e : entries_) {
          e.seal = 0;
          e.note.reset();
          if (e.holders > 0) e.lost = true;
        }
        continue;
      }
      WatchedFile* e = Find(ev.wd);
      if (e == nullptr) continue;  // a watch taken off already
      if ((ev.mask & IN_IGNORED) != 0) e->gone = true;
      // While this process holds the file, what happens to it is its own doing.
      if (e->holders == 0) {
        e->seal = 0;
        e->note.reset();  // proved of the file as it was
      }
    }
    if (all) return;
  }
}

bool FileWatch::MakeRoom() {
  while (entries_.size() >= kMaxWatches) {
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->holders == 0 && (victim == entries_.end() || it->used < victim->used)) victim = it;
    }
    if (victim == entries_.end()) return false;
    LetGo(victim);
  }
  return true;
}

void FileWatch::LetGo(std::vector<WatchedFile>::iterator it) {
  WriteNote(*it);
  if (!it->gone) ::inotify_rm_watch(fd_, it->wd);
  entries_.erase(it);
}

void FileWatch::LetGoAll() {
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ < 0) return;
  Drain();
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].holders == 0) LetGo(entries_.begin() + long(i));
  }
}

// The note is bound to the file's times, so it may be written only for a file nobody else changed
// since the holder that left it closed: any event since (a write, truncation, change of times,
// mode or links, rename, removal or close of a writer) takes the note back (Drain); a write through a
// shared mapping makes no event, but moves the modification time past the holder's close (every
// write after that close does, unless it falls in the same clock tick). The file's shared lock,
// taken without waiting, keeps this engine's writers out meanwhile; a file that is busy gets no
// note. Once the times are asked for, any later change moves them: the note no longer matches.
void FileWatch::WriteNote(WatchedFile& e) noexcept {
  if (!e.note || e.gone || e.holders > 0) return;
  const std::string path = std::move(e.note->path);
  struct stat st;
  // Only the regular file that was watched is opened: opening something else can act on it, and
  // the path may name another file by now (a directory renamed, or another working directory).
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != e.dev || st.st_ino != e.ino) {
    e.note.reset();
    return;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    e.note.reset();
    return;
  }
  int r;
  do {
    r = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  const bool same = r == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 0 &&
                    st.st_dev == e.dev && st.st_ino == e.ino;
  // What happened before the times were taken is on the queue now; any of it takes the note back.
  if (same) Drain();
  const bool before_close = st.st_mtim.tv_sec < e.left.tv_sec ||
                            (st.st_mtim.tv_sec == e.left.tv_sec && st.st_mtim.tv_nsec <= e.left.tv_nsec);
  if (same && e.note && before_close && !TimesAreRacy(st)) {
    try {
      const std::string text = e.note->before_stamp + StampOf(st) + e.note->after_stamp;
      ::fsetxattr(fd, kNoteAttribute, text.data(), text.size(), 0);  // best effort
    } catch (...) {
      // Out of memory: no note, and the next process claims in full.
    }
  }
  e.note.reset();
  ::close(fd);
}

bool FileWatch::Join(int fd, dev_t dev, ino_t ino, int* wd, uint64_t* seal) {
  if (!Enabled()) return false;
  std::lock_guard<std::mutex> l(mu_);
  if (!Ready()) return false;
  Drain();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->dev != dev || it->ino != ino) continue;
    if (it->gone) {
      // Its watch ended (the number can belong to a new file now); a new watch is made below.
      if (it->holders > 0) return false;
      entries_.erase(it);
      break;
    }
    ++it->holders;
    *wd = it->wd;
    *seal = it->seal;
    return true;
  }
  if (!LocalFileSystem(fd) || !MakeRoom()) return false;
  // Through the descriptor, so that the watch is on the file this process has open whatever the
  // path names now.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int w = ::inotify_add_watch(fd_, self.c_str(), kEvents);
  if (w < 0) return false;
  if (WatchedFile* same = Find(w)) {
    // The kernel's watch of this file was made before under another name (a hard link, or a
    // record not yet told that its watch ended): start afresh.
    entries_.erase(entries_.begin() + (same - entries_.data()));
  }
  WatchedFile e;
  e.wd = w;
  e.dev = dev;
  e.ino = ino;
  e.holders = 1;
  entries_.push_back(e);
  *wd = w;
  *seal = 0;
  return true;
}

void FileWatch::Leave(int wd, uint64_t seal, std::optional<Note>&& note, bool wrote) {
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ < 0) return;  // a forked child's, of its parent's watch
  // The holder's own changes, its close included, are taken off the queue while it still counts.
  Drain();
  WatchedFile* e = Find(wd);
  if (e == nullptr || e->holders == 0) return;
  if (note) {
    e->note = std::move(note);  // moved: a close allocates nothing
    if (::clock_gettime(CLOCK_REALTIME, &e->left) != 0) e->note.reset();
  } else if (wrote) {
    e->note.reset();
  }
  if (--e->holders > 0) return;
  e->seal = e->gone || e->lost ? 0 : seal;
  if (e->seal == 0) e->note.reset();
  e->lost = false;
  e->used = ++clock_;
}

#else  // no inotify: every file goes by its times

bool FileWatch::Ready() { return false; }
void FileWatch::Drain() {}
bool FileWatch::MakeRoom() { return false; }
bool FileWatch::Join(int, dev_t, ino_t, int*, uint64_t*) { return false; }
void FileWatch::Leave(int, uint64_t, std::optional<Note>&&, bool) {}
void FileWatch::LetGoAll() {}
void FileWatch::LetGo(std::vector<WatchedFile>::iterator) {}
void FileWatch::WriteNote(WatchedFile&) noexcept {}

#endif

}  // namespace cfb::internal

#endif  // !_WIN32
