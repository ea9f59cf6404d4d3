/*
 * Opens the data folder once and makes its checks through that descriptor instead of through a
 * path that could change between two steps. The constructor settles who owns the folder and which
 * path the library gets. CheckFile then looks at a file before a store opens it, and CheckHeld
 * looks again while the store holds it, matching the name against the descriptors open in this
 * process. A check that fails throws a CliError.
 */
#include "held_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>

namespace persist_cli {

namespace {

constexpr const char* kFlag = "--allow-other-owner";

// For any effective user but root this is false, whoever owns the file.
bool OwnedByAnother(const struct stat& st) { return ::geteuid() == 0 && st.st_uid != 0; }

// True when one of this process's descriptors is open on the file of st. Without /proc to tell,
// true: the checks before the open are all there is then.
bool HeldByThisProcess(const struct stat& st) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return true;
  bool found = false;
  while (const dirent* e = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which hold no digits. The descriptor opendir itself uses is listed as
    // well, but it is a directory and fails the S_ISREG test below.
    if (end == e->d_name || *end != '\0') continue;
    struct stat open {};
    // An inode number is unique only within its device, so both must match.
    if (::fstat(static_cast<int>(fd), &open) == 0 && S_ISREG(open.st_mode) && open.st_dev == st.st_dev &&
        open.st_ino == st.st_ino) {
      found = true;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace

HeldFolder::HeldFolder(const DataDir& dir, bool allow_other_owner)
    : pinned_(dir), allow_other_owner_(allow_other_owner) {
  // The folder's own path is the caller's to choose, links and all; what is inside it is not.
  fd_ = Fd(::open(dir.absolute.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) {
    if (errno == ENOENT) throw CliError(kExitError, dir.shown + ": no such folder");
    throw CliError(kExitError, dir.shown + ": cannot open the folder: " + std::strerror(errno));
  }
  struct stat st {};
  // Asks the open descriptor, so the owner checked is that of the folder held, whatever its path
  // names by now.
  if (::fstat(fd_.get(), &st) != 0) throw CliError(kExitError, dir.shown + ": " + std::strerror(errno));
  if (OwnedByAnother(st) && !allow_other_owner_) {
    throw CliError(kExitError, dir.shown + ": the folder belongs to user " + std::to_string(st.st_uid) +
                                   ", not to root, who runs this; refusing to write into it (" + kFlag +
                                   " accepts it)");
  }
  const std::string through = "/proc/self/fd/" + std::to_string(fd_.get());
  struct stat seen {};
  // The /proc path is taken only if it leads back to the same device and inode; otherwise pinned_
  // keeps the caller's path. With descriptor 5, absolute becomes /proc/self/fd/5 and sub becomes
  // "5". Such a path works only while fd_ stays open, so it must not outlive this object.
  if (::stat(through.c_str(), &seen) == 0 && seen.st_dev == st.st_dev && seen.st_ino == st.st_ino) {
    pinned_.absolute = through;
    pinned_.base = "/proc/self/fd";
    pinned_.sub = std::to_string(fd_.get());
  }
}

void HeldFolder::CheckFile(Kind kind) const {
  const std::string shown = pinned_.Shown(kind);
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW this would describe a link's target, and the S_ISLNK test below
  // could not be true.
  if (::fstatat(fd_.get(), Info(kind).file, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw CliError(kExitError, shown + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    throw CliError(kExitError, shown +
                                   ": is a symbolic link; the data files are used only as regular files "
                                   "of their own names, so that no one who may write the folder can "
                                   "send the writes elsewhere");
  }
  if (!S_ISREG(st.st_mode)) throw CliError(kExitError, shown + ": not a regular file");
  if (OwnedByAnother(st) && !allow_other_owner_) {
    throw CliError(kExitError, shown + ": belongs to user " + std::to_string(st.st_uid) +
                                   ", not to root, who runs this; refusing to change it (" + kFlag + " accepts it)");
  }
}

void HeldFolder::CheckHeld(Kind kind) const {
  CheckFile(kind);
  struct stat st {};
  if (::fstatat(fd_.get(), Info(kind).file, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!HeldByThisProcess(st)) {
    throw CliError(kExitError, pinned_.Shown(kind) +
                                   ": was replaced while the library opened it; "
                                   "nothing was written");
  }
}

}  // namespace persist_cli
