// How the tool approaches files: the checks made before a compound file is read or changed,
// whole-file reads and writes, and an Env that lends one already-open file to the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <sys/types.h>
#include <memory>
#include <string>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "cfb/env.h"
#include "common.h"

namespace persist_cli {

// What a command is about to do with a compound file.
enum class Intent {
  kInspect,  // read it through the engine only, read-only (check, tree)
  kRead,     // read records through the library, whose stores open it read-write, exclusively
  kWrite,    // change records through the library
};

// Makes sure that the file at path (named `shown` in messages) may be used for intent, and
// throws a CliError naming the file and what is wrong otherwise:
// - kInspect: it exists, is not open for writing elsewhere and starts with a compound-file
//   header.
// - kRead: as kInspect, and it is writable and not open elsewhere at all.
// - kWrite: as kRead, and the checker finds no damage. A missing file passes (the library
//   creates it); the result then is false.
// Only opens the file (read-only, or read-write without writing); never changes it.
bool VetCompoundFile(const std::filesystem::path& path, const std::string& shown, Intent intent);

// The message for an engine status about a file, without the engine's own "open '<path>'"
// prefix: "open elsewhere (...)", "no such file", ...
std::string Explain(const cfb::Status& status);
// The exit code that goes with an engine status.
int ExitCodeFor(const cfb::Status& status);
// Throws the CliError for a failed engine call on the file named shown.
[[noreturn]] void ThrowStatus(const std::string& shown, const cfb::Status& status);

// After the library failed on the file: throws the busy error (with note appended) when
// someone else has it open, which is enough to make every call of a store on it fail.
void ThrowIfBusy(const std::filesystem::path& path, const std::string& shown, const std::string& note);

// True when the first 8 bytes of the file are the compound-file signature.
bool HasCompoundSignature(cfb::File* file);

// A compound file held open, locked, for a command that rewrites it whole (compact, repair).
struct HeldForRewrite {
  std::filesystem::path path;  // the file itself, links resolved, so that a rename replaces it
  std::unique_ptr<cfb::File> file;
  // Mode and owner of the locked file, for its replacement: taken from the file that file holds,
  // never from whatever is at path later.
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// Opens and locks file, refusing (with " not <done>" in the message) one that is open elsewhere,
// missing, or not a compound file.
HeldForRewrite HoldForRewrite(const std::string& file, const std::string& done);

// The whole content of a regular file, or of standard input for "-", when it holds at most limit
// bytes; throws a CliError otherwise, saying it is more than `what` (e.g. "a record can hold").
// A file's type and size are checked before a byte is read, so a FIFO, a device or a folder is
// refused without opening it, and a file larger than limit without reading it; of standard input
// at most limit bytes and one more are read.
Bytes ReadInput(const std::string& path, uint64_t limit, const std::string& what);
// Writes bytes to path (created or replaced), or to standard output for "-".
void WriteOutput(const std::string& path, const Bytes& bytes);
// Writes bytes to path through a temporary file beside it that is renamed into place.
void WriteFileAtomically(const std::filesystem::path& path, const std::string& text);

// A file descriptor, closed when the object goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens the regular file at rel (parts separated by '/', no "..") below the folder dir, without
// following a symbolic link at any step and without opening anything but folders on the way and
// a regular file at the end (so no FIFO, device or socket is ever opened). shown names rel in
// messages; *size gets the file's size. Throws a CliError that tells only what rel is, never
// anything about what a link points to.
Fd OpenRegularInside(int dir, const std::string& rel, const std::string& shown, uint64_t* size);
// Reads exactly size bytes from fd in pieces, handing each to sink, and never more; throws when
// the file ends early.
void ReadPieces(int fd, uint64_t size, const std::string& shown,
                const std::function<void(const uint8_t*, size_t)>& sink);
// Removes everything inside the folder dir, never following a symbolic link; best effort.
void RemoveAllInside(int dir);

// An Env that serves one path from a file the caller already holds open, read-only and without
// a lock of its own: with it the checker and a read-only CompoundFile can read a file that the
// caller keeps locked exclusively. Every other path is missing.
class HeldFileEnv : public cfb::Env {
 public:
  HeldFileEnv(std::string path, cfb::File* file) : path_(std::move(path)), file_(file) {}
  cfb::Status Open(const std::string& path, cfb::OpenMode mode, std::unique_ptr<cfb::File>* out) override;
  bool Exists(const std::string& path) override { return path == path_; }

 private:
  std::string path_;
  cfb::File* file_;
};

}  // namespace persist_cli
