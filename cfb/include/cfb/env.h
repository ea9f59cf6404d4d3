// The engine's only way to the outside world: every byte it reads or writes passes through an Env
// and the File objects it opens. The POSIX Env is the real one. For tests, cfb/testing has MemEnv,
// which keeps files in memory, and FaultEnv, which wraps any Env and can fail, cut short or drop
// writes so that tests can reproduce I/O errors and crashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cfb/status.h"

namespace cfb {

// An open file. Positions are absolute; there is no file pointer. Not thread-safe.
class File {
 public:
  virtual ~File() = default;

  // Reads up to n bytes at offset into buf and reports the count in *got; *got < n only at the end
  // of the file.
  virtual Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) = 0;
  // Writes all n bytes at offset, growing the file if needed. A failure may leave any prefix written.
  virtual Status WriteAt(uint64_t offset, const void* buf, size_t n) = 0;
  // Makes every completed write durable (fdatasync).
  virtual Status Sync() = 0;
  virtual Status Size(uint64_t* size) = 0;
  virtual Status Truncate(uint64_t size) = 0;
  // Makes the n bytes at offset, which lie inside the file, read as zeros, the file's size kept,
  // and gives their space back to the file system where it can (a hole: the next write there
  // allocates again). A failure may leave any part of them cleared. The default writes zeros.
  virtual Status ZeroRange(uint64_t offset, uint64_t n);
  // A text that changes whenever the file may have changed, by anyone; empty when unknown. It
  // begins with what names the file (up to its second ':'): on POSIX device and inode, then the
  // size and either the seal of the process's watch on the file or, where no watch sees every
  // writer, the modification and change times. The engine keys what it learned about a file on
  // it, to reuse across opens only while the file is unchanged.
  virtual std::string Identity() { return std::string(); }
  // True when a change made now by another writer could leave Identity() as it is: the file
  // system keeps whole seconds only, and the file changed within the last two seconds. What was
  // learned of such a file is not kept for the next open.
  virtual bool IdentityIsRacy() { return false; }
  // The identity the next open will find when nobody but this File changes the file before it is
  // closed; empty when none can be promised. Asked once, as the last thing before the close.
  // Files that know of every change made to them (a watch) promise it without asking for the
  // times, which would cost the next write an inode update; others answer from Identity().
  virtual std::string IdentityAfterClose() { return IdentityIsRacy() ? std::string() : Identity(); }

  // What any write to the file by anyone changes (device, inode, size, modification time), but
  // not what writing the note below changes (the change time); empty when unknown, and while a
  // change made now could leave it as it is (as IdentityIsRacy tells).
  virtual std::string Stamp() { return std::string(); }
  // True while the process's watch on the file sees every change made to it by anyone: the next
  // open in this process needs no times then, and asking for them (Stamp) would cost the next
  // write an inode update.
  virtual bool IsWatched() { return false; }
  // A short note kept with the file outside its bytes (a user extended attribute on POSIX), in
  // which the engine keeps what it proved of the file together with the Stamp it had. False when
  // there is none or the file system keeps none; writing one changes no byte and no Stamp.
  virtual bool ReadNote(std::string* value) {
    static_cast<void>(value);
    return false;
  }
  virtual bool WriteNote(const std::string& value) {
    static_cast<void>(value);
    return false;
  }
  // Where the process's watch serves the file, a note is not written at the close: it is bound to
  // the file's times, and asking for them costs the next write an inode update. Instead this keeps
  // the note before_stamp + Stamp() + after_stamp for the time the process stops following the
  // file (its watch is evicted, or the process ends), when it is written only if nobody else
  // changed the file after this File's close, its lock can be had at once and its times are not
  // racy. A later File of the file that writes takes it back unless it keeps a note of its own.
  // False when no watch serves the file: nothing is kept.
  virtual bool KeepNoteWhenLetGo(const std::string& before_stamp, const std::string& after_stamp) {
    static_cast<void>(before_stamp);
    static_cast<void>(after_stamp);
    return false;
  }
};

enum class OpenMode {
  kReadWrite,  // an existing file, locked exclusively
  kReadOnly,   // an existing file, locked shared: readers exclude writers, not each other
  kCreate,     // create the file, or empty an existing one once its lock is held
};

class Env {
 public:
  virtual ~Env() = default;

  // Opens path and locks it for the life of the File. Fails with kBusy when the file is open
  // elsewhere in a conflicting mode (also in the same process), kNotFound when it is missing
  // (kReadWrite, kReadOnly), kAccessDenied for a directory or, unless kReadOnly, a file that may
  // not be written: one without any write permission bit counts as read-only even for root.
  // A failed open leaves the file as it was.
  virtual Status Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) = 0;

  // True when a file or a directory exists at path.
  virtual bool Exists(const std::string& path) = 0;

  // Opens path as kCreate does and gives it exactly the n bytes of image (synced when sync). A new
  // file appears all at once: an error or a crash leaves no file at all, never an empty or partial
  // one that later opens would refuse. An existing file is emptied once its lock is held and then
  // written, as Open(kCreate) and WriteAt would. The default does just that; Envs that can create
  // files atomically override it.
  virtual Status CreateWith(const std::string& path, const void* image, size_t n, bool sync,
                            std::unique_ptr<File>* out);

  // As CreateWith, but never replaces or empties anything: when a file (or anything else) is at
  // path, also one that appears there while the new file is made, fails with kExists and leaves
  // it as it is. The default tests Exists first, which another process can overtake; Envs that
  // can create exclusively override it.
  virtual Status CreateNewWith(const std::string& path, const void* image, size_t n, bool sync,
                               std::unique_ptr<File>* out);

  // The process-wide POSIX environment (open + flock, pread, pwrite, fdatasync).
  static Env* Default();
};

}  // namespace cfb
