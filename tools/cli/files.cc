/*
 * Stands between the commands and the files they name: it vets compound files before use, reads
 * and writes plain files, and walks below an open folder without following links. Where a path is
 * looked at before it is opened, device and inode are compared again on the open descriptor, so
 * that the file checked is the file read. VetCompoundFile lets go of the file before it returns,
 * while HoldForRewrite hands the open, locked file to its caller, and HeldFileEnv can lend such a
 * file to the engine. Failures leave as a CliError, except in RemoveAllInside, which passes over
 * what it cannot remove.
 */
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace persist_cli {

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Reads through to the caller's file; refuses every change.
class BorrowedFile : public cfb::File {
 public:
  // The pointer is borrowed: destroying the wrapper leaves the caller's file open, and the caller
  // must keep that file alive while the wrapper is in use.
  explicit BorrowedFile(cfb::File* file) : file_(file) {}
  cfb::Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    return file_->ReadAt(offset, buf, n, got);
  }
  cfb::Status WriteAt(uint64_t, const void*, size_t) override { return Denied(); }
  // Succeeds because no write gets through, so there is nothing to flush.
  cfb::Status Sync() override { return cfb::Status::Ok(); }
  cfb::Status Size(uint64_t* size) override { return file_->Size(size); }
  cfb::Status Truncate(uint64_t) override { return Denied(); }

 private:
  static cfb::Status Denied() { return cfb::Status(cfb::Code::kAccessDenied, "the file is lent read-only"); }
  cfb::File* file_;
};

}  // namespace

cfb::Status HeldFileEnv::Open(const std::string& path, cfb::OpenMode mode, std::unique_ptr<cfb::File>* out) {
  out->reset();
  // Compared as plain text, so the engine has to be given the very spelling passed to the
  // constructor; "./a" does not find "a".
  if (path != path_) return cfb::Status(cfb::Code::kNotFound, "open '" + path + "': no such file");
  if (mode != cfb::OpenMode::kReadOnly) {
    return cfb::Status(cfb::Code::kAccessDenied, "open '" + path + "': lent read-only");
  }
  *out = std::make_unique<BorrowedFile>(file_);
  return cfb::Status::Ok();
}

std::string Explain(const cfb::Status& status) {
  switch (status.code()) {
    case cfb::Code::kBusy:
      return "the file is open elsewhere (a host or another persist command holds it); "
             "close it and try again";
    case cfb::Code::kNotFound: return "no such file";
    case cfb::Code::kNotCompoundFile: return "not a compound file";
    default: break;
  }
  // The engine's messages start with "<operation> '<path>': "; the caller names the file.
  std::string message = status.message();
  const size_t quote = message.find("': ");
  // Cuts only where an opening quote comes before the closing one: "open '/a/b': denied" becomes
  // "denied", and a message of another shape stays whole.
  if (quote != std::string::npos && message.find(" '") < quote) message = message.substr(quote + 3);
  if (message.empty()) message = cfb::CodeName(status.code());
  return message;
}

int ExitCodeFor(const cfb::Status& status) {
  switch (status.code()) {
    case cfb::Code::kOk: return kExitOk;
    case cfb::Code::kBusy: return kExitBusy;
    case cfb::Code::kCorrupt: return kExitDamaged;
    // Missing files, refused access and files of another format all end up here; only busy and
    // damaged have codes of their own.
    default: return kExitError;
  }
}

void ThrowStatus(const std::string& shown, const cfb::Status& status) {
  throw CliError(ExitCodeFor(status), shown + ": " + Explain(status));
}

void ThrowIfBusy(const fs::path& path, const std::string& shown, const std::string& note) {
  std::unique_ptr<cfb::File> probe;
  // Opened read-write because that open conflicts with any other holder. Success or another
  // failure is ignored, leaving the caller to report the error it already has; the probe closes on
  // return.
  const cfb::Status s = cfb::Env::Default()->Open(path.string(), cfb::OpenMode::kReadWrite, &probe);
  if (s.code() == cfb::Code::kBusy) throw CliError(kExitBusy, shown + ": " + Explain(s) + note);
}

bool HasCompoundSignature(cfb::File* file) {
  uint8_t head[sizeof kSignature] = {};
  size_t got = 0;
  const cfb::Status s = file->ReadAt(0, head, sizeof head, &got);
  // A file shorter than the signature gives a smaller got and counts as having none, and so does a
  // read error.
  return s.ok() && got == sizeof head && std::memcmp(head, kSignature, sizeof head) == 0;
}

HeldForRewrite HoldForRewrite(const std::string& file, const std::string& done) {
  cfb::Env* env = cfb::Env::Default();
  if (!env->Exists(file)) throw CliError(kExitError, file + ": no such file");
  HeldForRewrite held;
  std::error_code ec;
  held.path = fs::canonical(file, ec);
  if (ec) throw CliError(kExitError, file + ": " + ec.message());
  const cfb::Status s = env->Open(held.path.string(), cfb::OpenMode::kReadWrite, &held.file);
  // Handled apart from other failures so that the message can add what was not done.
  if (s.code() == cfb::Code::kBusy) throw CliError(kExitBusy, file + ": " + Explain(s) + "; not " + done);
  if (!s.ok()) ThrowStatus(file, s);
  if (!HasCompoundSignature(held.file.get())) {
    throw CliError(kExitError, file +
                                   ": not a compound file (it does not start with the compound-file "
                                   "signature); refusing to change it");
  }
  // The Env made sure the locked file is the one the path leads to. The path has no links left,
  // so a link at its last step now was put there since: refused, as a replacement. The status is
  // kept only when it is the locked file's (the identity starts with device and inode).
  struct stat st {};
  const std::string identity = held.file->Identity();
  // The rfind at position 0 is a starts-with test. The closing colon matters: without it inode 12
  // would also match an identity with inode 123.
  if (::lstat(held.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      identity.rfind(std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":", 0) != 0) {
    throw CliError(kExitError, file + ": was replaced while it was opened; not " + done);
  }
  // Drops the file-type bits and keeps the permissions with setuid, setgid and sticky: 0100644
  // becomes 0644.
  held.mode = st.st_mode & 07777;
  held.uid = st.st_uid;
  held.gid = st.st_gid;
  // The open file moves out with the result, so the lock lasts until the caller lets it go.
  return held;
}

bool VetCompoundFile(const fs::path& path, const std::string& shown, Intent intent) {
  cfb::Env* env = cfb::Env::Default();
  if (!env->Exists(path.string())) {
    if (intent == Intent::kWrite) return false;
    throw CliError(kExitError, shown + ": no such file");
  }
  {
    // A read-write open takes the exclusive lock, as a store's open does, so it also tells
    // that no one else has the file open; nothing is written through it.
    std::unique_ptr<cfb::File> file;
    // The enclosing block closes this file before CheckFile opens the path again. Held longer, its
    // exclusive lock would get in the way of that open and of the library's own.
    const cfb::Status s = env->Open(
        path.string(), intent == Intent::kInspect ? cfb::OpenMode::kReadOnly : cfb::OpenMode::kReadWrite, &file);
    if (s.code() == cfb::Code::kAccessDenied && intent != Intent::kInspect && fs::is_regular_file(path)) {
      throw CliError(kExitError,
                     shown + ": " + Explain(s) + "; the library opens its files for writing, even to read them");
    }
    if (!s.ok()) ThrowStatus(shown, s);
    if (!HasCompoundSignature(file.get())) {
      throw CliError(kExitError, shown +
                                     ": not a compound file (it does not start with the "
                                     "compound-file signature)" +
                                     (intent == Intent::kWrite ? "; refusing to change it" : ""));
    }
  }
  // Damage stops only changes: kInspect and kRead return after the signature test, with the
  // structure still unchecked.
  if (intent != Intent::kWrite) return true;
  cfb::CheckOptions options;
  options.require_red_black = false;  // the engine rebuilds a foreign tree on its first change
  cfb::CheckReport report;
  const cfb::Status s = cfb::CheckFile(env, path.string(), options, &report);
  // A failed status means the check could not be carried out; a report that is not ok means that
  // it ran and found problems.
  if (!s.ok()) ThrowStatus(shown, s);
  if (!report.ok()) {
    throw CliError(kExitDamaged, shown + ": damaged (" + std::to_string(report.problems.size()) +
                                     (report.problems.size() == 1 ? " problem" : " problems") +
                                     ", first: " + ShownLine(report.problems.front()) +
                                     "); refusing to change it. 'persist check " + shown + "' lists every problem");
  }
  return true;
}

namespace {

const char* TypeWord(mode_t mode) {
  // Matches only for modes taken without following links, as in OpenRegularInside; ReadInput uses
  // stat, which has already resolved them.
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

// Reads from fd until its end or until more than limit bytes came; false in the second case.
bool ReadAtMost(int fd, uint64_t limit, const std::string& shown, Bytes* bytes) {
  uint8_t buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the call before any data came, which is no error, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CliError(kExitError, shown + ": read error: " + std::strerror(errno));
    if (n == 0) return true;
    // Leaves space for one byte past limit, enough to prove the input too long without storing the
    // rest. With limit 10, 8 bytes held and 5 read, room is 3, so 11 bytes are kept and the result
    // is false.
    const uint64_t room = limit + 1 - std::min<uint64_t>(bytes->size(), limit + 1);
    bytes->insert(bytes->end(), buf, buf + std::min<uint64_t>(room, static_cast<uint64_t>(n)));
    if (bytes->size() > limit) return false;
  }
}

}  // namespace

Bytes ReadInput(const std::string& path, uint64_t limit, const std::string& what) {
  Bytes bytes;
  const std::string shown = path == "-" ? "standard input" : path;
  if (path == "-") {
    if (!ReadAtMost(STDIN_FILENO, limit, shown, &bytes)) {
      throw CliError(kExitError, shown + ": more than " + what);
    }
    return bytes;
  }
  // Looked at before it is opened: opening a FIFO waits for a writer, and opening a device can
  // act on it.
  struct stat st {};
  // Follows symbolic links, so a link to a regular file is accepted here, unlike in
  // OpenRegularInside.
  if (::stat(path.c_str(), &st) != 0) throw CliError(kExitError, path + ": cannot open: " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) {
    throw CliError(kExitError, path + ": is " + std::string(TypeWord(st.st_mode)) +
                                   ", not a regular file (use - to read standard input)");
  }
  const auto too_big = [&](uint64_t size) {
    return CliError(kExitError, path + ": " + SizeText(size) + " is more than " + what);
  };
  if (static_cast<uint64_t>(st.st_size) > limit) throw too_big(static_cast<uint64_t>(st.st_size));
  // O_NONBLOCK keeps the open from waiting should the path have become a FIFO since the stat, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) throw CliError(kExitError, path + ": cannot open: " + std::strerror(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
      !S_ISREG(opened.st_mode)) {
    throw CliError(kExitError, path + ": changed while it was opened");
  }
  bytes.reserve(static_cast<size_t>(opened.st_size));
  // The size in this message is what was read before stopping, limit + 1, and not the full size of
  // the file.
  if (!ReadAtMost(fd.get(), limit, path, &bytes)) throw too_big(bytes.size());  // it grew meanwhile
  return bytes;
}

void WriteOutput(const std::string& path, const Bytes& bytes) {
  if (path == "-") {
    // An empty vector may have a null data pointer, so fwrite is skipped for it.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
      throw CliError(kExitError, "standard output: write error");
    }
    // Output is buffered, so a full disk or a closed pipe may show only at the flush.
    if (std::fflush(stdout) != 0) throw CliError(kExitError, "standard output: write error");
    return;
  }
  // The old content is gone once this opens, so a later error leaves the file incomplete.
  // WriteFileAtomically is the one that keeps the old content until the new is written.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw CliError(kExitError, path + ": cannot create: " + std::strerror(errno));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closed by hand because closing flushes the last bytes and records a failure in the stream
  // state; the destructor would lose that error.
  out.close();
  if (!out) throw CliError(kExitError, path + ": write error");
}

void WriteFileAtomically(const fs::path& path, const std::string& text) {
  // In the same folder as path, and so normally on the same file system, which rename needs. Until
  // the rename, path still shows its old content.
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw CliError(kExitError, temp.string() + ": cannot create: " + std::strerror(errno));
    out << text;
    out.close();
    // Tested before the rename, so a failed write never takes the place of path.
    if (!out) throw CliError(kExitError, temp.string() + ": write error");
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) throw CliError(kExitError, path.string() + ": cannot rename into place: " + ec.message());
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test, assigning an Fd to itself would close the descriptor and then keep its
  // number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // release leaves other at -1, so just one of the two objects closes the descriptor.
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd OpenRegularInside(int dir, const std::string& rel, const std::string& shown, uint64_t* size) {
  std::vector<std::string> parts;
  // Empty parts and "." are dropped, so "a//./b" gives a and b, and a leading slash still means a
  // path below dir.
  for (size_t start = 0; start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(start, end - start);
    if (part == "..") throw CliError(kExitError, shown + ": leads out of its folder");
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) throw CliError(kExitError, shown + ": names no file");
  Fd held;  // the folder reached so far; dir itself at first
  // The caller's dir is used as a bare number and never owned, so it stays open afterwards.
  int at = dir;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // Looked at before it is opened: opening a FIFO or a device can block or act.
    struct stat st {};
    // Describes a link itself rather than its target, so the type test below refuses links at each
    // step.
    if (::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      throw CliError(kExitError, shown + ": cannot open: " + std::strerror(errno));
    }
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) {
      throw CliError(kExitError, shown + ": " + (last ? "" : "a folder on the way, ") + Quoted(parts[i]) + ", is " +
                                     TypeWord(st.st_mode) + "; import reads only regular files in plain folders");
    }
    // The flags repeat the type test at the open: O_NOFOLLOW fails on a link put there since,
    // O_DIRECTORY on anything but a folder, and O_NONBLOCK avoids waiting on a FIFO.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (last ? O_NONBLOCK : O_DIRECTORY);
    Fd next(::openat(at, parts[i].c_str(), flags));
    if (!next) throw CliError(kExitError, shown + ": cannot open: " + std::strerror(errno));
    struct stat opened {};
    if (::fstat(next.get(), &opened) != 0) {
      throw CliError(kExitError, shown + ": cannot read: " + std::strerror(errno));
    }
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
        (last ? !S_ISREG(opened.st_mode) : !S_ISDIR(opened.st_mode))) {
      throw CliError(kExitError, shown + ": changed while it was opened");
    }
    if (last) {
      *size = static_cast<uint64_t>(opened.st_size);
      return next;
    }
    // Closes the previous folder, which is no longer needed now that next is open. The number in
    // at is then stale and has to be taken anew from held.
    held = std::move(next);
    at = held.get();
  }
  // Not reached, as the last part either returns or throws; it gives the function an end without a
  // missing return.
  throw CliError(kExitError, shown + ": names no file");
}

void ReadPieces(int fd, uint64_t size, const std::string& shown,
                const std::function<void(const uint8_t*, size_t)>& sink) {
  uint8_t buf[1 << 16];
  uint64_t done = 0;
  while (done < size) {
    // Capped at what is left, so bytes added to the file since size was taken are not read. For
    // 70000 bytes the first request is 65536, and after a full read the next is 4464.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, size - done));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CliError(kExitError, shown + ": read error: " + std::strerror(errno));
    if (n == 0) {
      throw CliError(kExitError,
                     shown + ": ended after " + std::to_string(done) + " bytes while it was read (was it changed?)");
    }
    // The buffer is reused for the next piece, so sink must copy whatever it wants to keep. With
    // size 0 it is never called.
    sink(buf, static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
}

void RemoveAllInside(int dir) {
  // closedir also closes the descriptor given to fdopendir, so a copy is handed over and the
  // caller's dir stays usable. The copy shares its read position with dir, hence the rewind before
  // listing.
  const int copy = ::dup(dir);
  if (copy < 0) return;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return;
  }
  ::rewinddir(listing);
  // Names are gathered before anything is removed, because changing a folder during readdir may
  // affect which entries it returns. Closing the listing first also means that each level of
  // recursion holds only one descriptor.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    // Removes files and links themselves, never a link's target. It fails on a folder, which is
    // then opened, emptied and removed below.
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A name that cannot be opened as a real folder is left in place and the rest goes on; the
    // folders above it then stay too, since they are not empty.
    if (!sub) continue;
    RemoveAllInside(sub.get());
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace persist_cli
