#include "temp_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "common.h"

namespace persist_cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTags[] = {"compact", "repair"};
constexpr const char* kMark = "user.persist.copy";

// True when the file open at fd carries the mark of a copy made with tag.
bool Marked(int fd, const std::string& tag) {
  char value[16] = {};
  const ssize_t n = ::fgetxattr(fd, kMark, value, sizeof value);
  return n == static_cast<ssize_t>(tag.size()) && tag.compare(0, tag.size(), value, static_cast<size_t>(n)) == 0;
}

// Takes the write lock on the whole file without waiting; false when another holds it.
bool TryLock(int fd) {
  // Zeroed l_start and l_len cover the file to its end however it grows, and F_OFD_SETLK requires
  // l_pid to be zero.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

namespace {

// Six characters of the kind mkostemp uses, from the system's random source.
std::string RandomSuffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string out;
  for (int i = 0; i < 6; ++i) out += kAlphabet[random() % (sizeof kAlphabet - 1)];
  return out;
}

// Makes the copy unnamed in dir, locks and marks it, and only then gives it a name of prefix and
// six characters: no one ever sees a copy of ours without its lock and its mark, so a run killed
// at any moment leaves nothing that a later clean-up could not tell for ours. -1 where the file
// system makes no unnamed files, or /proc cannot name one.
int CreateMarkedNamed(const std::string& dir, const std::string& prefix, const std::string& tag, std::string* path) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (!TryLock(fd) || ::fsetxattr(fd, kMark, tag.data(), tag.size(), 0) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = prefix + RandomSuffix();
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      *path = name;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  ::close(fd);
  return -1;
}

}  // namespace

TempCopy::TempCopy(const fs::path& target, const std::string& tag, const std::string& shown) {
  const std::string prefix = (target.parent_path() / ("." + target.filename().string() + "." + tag + "-")).string();
  fd_ = CreateMarkedNamed(target.parent_path().string(), prefix, tag, &path_);
  if (fd_ < 0) {
    // Named at once, then locked and marked: a run killed in between leaves a copy without its
    // mark, which clean-up leaves alone.
    std::string pattern = prefix + "XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw CliError(kExitError, shown + ": cannot make a new file beside it: " + std::strerror(errno));
    path_ = pattern;
    if (!TryLock(fd_)) {
      const int err = errno;
      ::unlink(path_.c_str());
      ::close(fd_);
      throw CliError(kExitError, shown + ": cannot lock the new file beside it: " + std::strerror(err));
    }
    ::fsetxattr(fd_, kMark, tag.data(), tag.size(), 0);  // best effort, as said
  }
  shown_ = (fs::path(shown).parent_path() / fs::path(path_).filename()).string();
}

void TempCopy::TakeModeAndOwner(mode_t mode, uid_t uid, gid_t gid) const {
  // Owner first: a chown clears set-user-ID and set-group-ID bits that a chmod set before it.
  if (::fchown(fd_, uid, gid) != 0) {
    // Not ours to give away: the copy keeps our ownership.
  }
  ::fchmod(fd_, mode & 07777);
}

TempCopy::~TempCopy() {
  if (!kept_ && StillOurs()) ::unlink(path_.c_str());
  ::close(fd_);
}

bool TempCopy::StillOurs() const {
  struct stat a {
  }, b{};
  return ::fstat(fd_, &a) == 0 && ::lstat(path_.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

size_t RemoveStaleCopies(const fs::path& target) {
  std::error_code ec;
  size_t removed = 0;
  const fs::path dir = target.parent_path();
  const std::string base = "." + target.filename().string() + ".";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string tag_of_name;
    for (const char* tag : kTags) {
      const std::string prefix = base + tag + "-";
      if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) tag_of_name = tag;
    }
    if (tag_of_name.empty()) continue;
    const std::string path = it->path().string();
    struct stat before {};
    // Looked at before it is opened: opening a device or a FIFO can act on it.
    if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) continue;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {
    }, now{};
    // A copy that can be locked has no live maker, and only a file with our mark is a copy.
    // It must still be the file opened, so that nothing put in its place meanwhile goes.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || ::geteuid() == 0) &&
        Marked(fd, tag_of_name) && TryLock(fd) && ::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino && ::unlink(path.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace persist_cli
