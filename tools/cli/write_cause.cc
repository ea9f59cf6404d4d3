#include "write_cause.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace persist_cli {

namespace {

// The library makes version-3 files, which the format limits to 2 GB; a record is replaced by a
// new copy while the old one stays until the commit, so both must fit.
constexpr uint64_t kVersion3Limit = 0x80000000ull;
// Room for the file's tables beside the record's own sectors.
constexpr uint64_t kTableRoom = 64 * 1024;

bool IsVersion3(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return true;  // the library's own kind
  unsigned char version[2] = {3, 0};
  const bool read = ::pread(fd, version, 2, 0x1A) == 2;
  ::close(fd);
  return !read || (version[0] | version[1] << 8) == 3;
}

std::string PermissionCause(const std::string& path, bool file) {
  if (::access(path.c_str(), file ? W_OK : (W_OK | X_OK)) == 0) return "";
  if (errno == EROFS) return "the file system is read-only";
  if (errno == EACCES || errno == EPERM) {
    return file ? "permission denied (the file may not be written)"
                : "permission denied (the folder may not be written)";
  }
  return "";
}

}  // namespace

std::string WriteFailureCause(const DataDir& dir, Kind kind, uint64_t record_size) {
  const std::string file = dir.File(kind).string();
  struct stat st {};
  const bool exists = ::lstat(file.c_str(), &st) == 0;
  // A read-only folder or file first: then nothing else was tried.
  std::string cause = PermissionCause(exists ? file : dir.absolute.string(), exists);
  if (!cause.empty()) return cause;
  if (exists && S_ISREG(st.st_mode) && IsVersion3(file) &&
      static_cast<uint64_t>(st.st_size) + record_size + kTableRoom > kVersion3Limit) {
    return "the record does not fit in the format's 2 GB limit (the file is " +
           SizeText(static_cast<uint64_t>(st.st_size)) + " and holds the old copy until the new one is written)";
  }
  struct statvfs fs_info {};
  if (::statvfs(dir.absolute.c_str(), &fs_info) == 0) {
    const uint64_t free_bytes = static_cast<uint64_t>(fs_info.f_bavail) * fs_info.f_frsize;
    if (free_bytes < record_size + kTableRoom) {
      return "no space left on the device (" + SizeText(free_bytes) + " free)";
    }
  }
  return "";
}

}  // namespace persist_cli
