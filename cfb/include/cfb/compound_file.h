// A Compound File Binary file (MS-CFB), read and written in place.
//
// Elements are addressed through Storage and Stream handles taken from the root. Names are UTF-16,
// 1 to 31 units, without '/', '\\', ':' or '!', and match without regard to letter case (each unit
// upper-cased by the format's simple mapping; see name.h).
//
// Commits. Changes made through any handle are visible at once to every handle of the same
// CompoundFile, but reach the file only at Commit(), all at once: a commit either lands whole or
// not at all, whatever happens to the process or the machine. The engine never overwrites a sector
// that a state the disk may still hold uses: new data, FAT, mini FAT, DIFAT and directory sectors
// go to sectors that are free in the last committed state and were not freed by it (see Freed
// space), and the 512-byte header, written last at offset 0, is the commit. The header write is
// assumed atomic: a single 512-byte write at offset 0 lands whole or not at all (true of every disk
// with 512-byte or larger atomic sectors). Every commit syncs once, after its other writes and
// before its header, so a header never reaches the disk before what it names.
//
// What survives a power cut:
// - By default, the file always opens, passes the checker and holds exactly the state of one
//   commit: the last one that returned, or the one before it (the last header is not synced, so
//   the disk may still hold the one it replaced until the next commit's sync). One sync per commit.
// - With Options::durable the header is synced too: every commit that returned survives. Two
//   syncs per commit.
// A new file (Create) is synced before it gets its name, in both modes: after a power cut it is
// there whole, or not at all. The death of the process alone never costs a returned commit.
//
// Each commit also writes one sector that the header's transaction signature field names (other
// readers ignore both; the sector is free in the FAT): what that commit freed, and a sequence
// number, for the next commit, which may be another process's. A file whose last commit left no
// such record (another writer's file) costs its next commit a second sync, before its first write.
//
// Group work into one commit by making all its calls and then calling Commit() once; a record
// store's write (open or create the entry, replace the stream, write it) is one commit.
// Changes not committed when the CompoundFile is destroyed are discarded. When a commit fails
// (I/O error, full disk) before its header write, the object rolls back to the last committed
// state, which the file still holds, and stays usable. When the header write itself or the sync
// after it fails, nobody knows whether the commit reached the disk: the object rolls back in
// memory and refuses every later change (kFailed) until the file is opened again, which shows
// what the disk holds. A failed sync is never retried as if nothing happened: the POSIX file fails
// every later sync too, since the kernel may have dropped the unwritten data.
//
// Freed space. Sectors and mini sectors freed by a change become reusable, and are overwritten
// with zeros so that destroyed or replaced content does not linger, once a sync has followed the
// header that freed them: at the next commit (by this object or another, after its sync), or with
// Options::durable at once. Until then they are held, also across opens (the commit record names
// them). Space whose clearing fails stays held until a later commit clears it. Rewriting the same
// records again and again reuses the same space. The old copy of a FAT or DIFAT sector that a
// commit moves is the exception: it holds no content, and when the FAT sector that covers it is
// not changing anyway it stays marked as a FAT (or DIFAT) sector until a later commit changes that
// FAT sector and frees it; freeing it at once would move one more FAT sector, and so on. Readers
// never follow such marks; the checker reports them as warnings.
//
// Hostile files. No file makes the engine crash, hang, read out of bounds or allocate more than
// the file's size justifies: loops, shared chains, ids out of range and the like give kCorrupt.
// After a kCorrupt the object refuses every further change (kFailed) and never writes to the file.
// Damage that reading alone may not meet is looked for before a session's first change: every
// chain and the storage trees are walked once, and two chains sharing a unit, a chain that does not
// end after its size, an entry the trees reach twice (a loop, a storage its own ancestor, a link
// into another storage's tree) or a tree link to an unused entry make the change fail with
// kCorrupt. Reads of what is intact go on; a lookup never takes an entry of another storage's tree
// for one of its own.
//
// Threads: one CompoundFile and its handles may be used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cfb/env.h"
#include "cfb/status.h"

namespace cfb {

class Engine;  // the implementation behind CompoundFile and its handles

enum class EntryType : uint8_t { kEmpty = 0, kStorage = 1, kStream = 2, kRoot = 5 };

struct EntryInfo {
  std::u16string name;
  EntryType type = EntryType::kEmpty;
  uint64_t size = 0;  // streams only
  std::array<uint8_t, 16> clsid{};
  uint32_t state_bits = 0;
  uint64_t creation_time = 0;      // FILETIME, 0 when not set
  uint64_t modification_time = 0;  // FILETIME, 0 when not set
};

struct Options {
  // Sync after the header write of every commit too, so that each returned commit survives a
  // power cut (by default the one before it may come back instead).
  bool durable = false;
  // For Create: 3 (512-byte sectors, files up to 2 GB) or 4 (4096-byte sectors).
  uint16_t major_version = 3;
  // Upper bound of the sector cache, in bytes. Sectors changed by an open transaction are held in
  // addition until it commits.
  size_t cache_bytes = 2 << 20;
};

class Stream;

// A storage element: the root or a child storage. Copyable; becomes kReverted when its element is
// destroyed or replaced, or when the transaction that created it is rolled back.
class Storage {
 public:
  Storage() = default;
  bool valid() const { return engine_ != nullptr; }

  Status OpenStorage(std::u16string_view name, Storage* out) const;
  // Creates a child storage, replacing any element of that name together with all its content.
  Status CreateStorage(std::u16string_view name, Storage* out);
  Status OpenStream(std::u16string_view name, Stream* out) const;
  // Creates an empty stream, replacing any element of that name together with all its content.
  Status CreateStream(std::u16string_view name, Stream* out);
  // Removes the element of that name and everything below it. kNotFound when there is none.
  Status DestroyElement(std::u16string_view name);
  // The children in the format's name order.
  Status List(std::vector<EntryInfo>* out) const;
  Status Stat(EntryInfo* out) const;
  Status SetClsid(const std::array<uint8_t, 16>& clsid);
  Status SetStateBits(uint32_t bits);
  Status SetTimes(uint64_t creation_time, uint64_t modification_time);

 private:
  friend class Engine;
  friend class CompoundFile;
  Storage(Engine* e, uint32_t id, uint64_t gen) : engine_(e), id_(id), gen_(gen) {}
  Engine* engine_ = nullptr;
  uint32_t id_ = 0;
  uint64_t gen_ = 0;
};

// A stream element. Copyable; same validity rules as Storage. Streams below 4096 bytes live in the
// mini stream, larger ones in regular sectors; a stream moves when its size crosses that cutoff.
class Stream {
 public:
  Stream() = default;
  bool valid() const { return engine_ != nullptr; }

  Status Size(uint64_t* size) const;
  // Reads up to n bytes at offset; *got is less than n only at the end of the stream.
  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) const;
  // Writes n bytes at offset, growing the stream (zero-filled) as needed.
  Status WriteAt(uint64_t offset, const void* buf, size_t n);
  // Grows (zero-filled) or shrinks the stream.
  Status SetSize(uint64_t size);
  Status Stat(EntryInfo* out) const;

 private:
  friend class Engine;
  friend class Storage;
  Stream(Engine* e, uint32_t id, uint64_t gen) : engine_(e), id_(id), gen_(gen) {}
  Engine* engine_ = nullptr;
  uint32_t id_ = 0;
  uint64_t gen_ = 0;
};

class CompoundFile {
 public:
  // Creates path in the format's default form (or, with major_version 4, 4096-byte sectors),
  // replacing an existing file once its lock is held. The new, empty file is committed.
  static Status Create(Env* env, const std::string& path, const Options& options, std::unique_ptr<CompoundFile>* out);
  // As Create, but never replaces anything: kExists when a file (or anything else) is at path,
  // also one that another process puts there while this one is being made; it is left as it is.
  static Status CreateNew(Env* env, const std::string& path, const Options& options,
                          std::unique_ptr<CompoundFile>* out);
  // Opens an existing file. kReadWrite locks it exclusively, kReadOnly shared (changes then fail
  // with kAccessDenied). Reads only the header; the rest is read when needed.
  static Status Open(Env* env, const std::string& path, OpenMode mode, const Options& options,
                     std::unique_ptr<CompoundFile>* out);

  ~CompoundFile();  // discards uncommitted changes, then closes and unlocks the file
  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;

  Storage Root();
  // Writes every change since the last commit, atomically. A no-op when there is none.
  Status Commit();
  // Discards every change since the last commit.
  void Revert();
  bool HasChanges() const;

  uint16_t major_version() const;
  uint32_t sector_size() const;

 private:
  explicit CompoundFile(std::unique_ptr<Engine> engine);
  std::unique_ptr<Engine> engine_;
};

}  // namespace cfb
