// The platform seam: the only place where the store and lock code reach the operating system.
//
// It offers structured storage (a compound file and its child storages and streams), the test for
// an existing file, the recursive per-file lock and the conversion of narrow names to UTF-16.
// Exactly one implementation file is built: platform_windows.cc on Windows (ole32 in direct mode,
// shlwapi, kernel32 critical sections, MultiByteToWideChar with CP_ACP) or platform_linux.cc
// elsewhere (the cfb engine, a recursive mutex, UTF-8). This header stays free of both.
//
// Objects: every open or create returns one owned reference, or null on failure; the caller gives
// it back with release(), normally through StorageHolder and StreamHolder. A child object keeps
// its file open, so releasing the root before a child is allowed. Objects of one file are used by
// one thread at a time (the stores hold the file's lock while they use them).
//
// Paths and names are handed over as the stores built them. On Linux each backslash in a file path
// is a directory separator when a file is tested, opened or created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace persist::platform {

#if defined(_WIN32)
using WideChar = wchar_t;
#else
using WideChar = char16_t;
#endif

// Storage-mode flags, with the values of the STGM_* constants so that the Windows side hands them
// on unchanged. Never transacted.
enum class StorageMode : std::uint32_t {
  kReadExclusive = 0x10,               // STGM_READ | STGM_SHARE_EXCLUSIVE
  kWriteExclusive = 0x11,              // STGM_WRITE | STGM_SHARE_EXCLUSIVE
  kReadWriteExclusive = 0x12,          // STGM_READWRITE | STGM_SHARE_EXCLUSIVE
  kCreateWriteExclusive = 0x1011,      // STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE
  kCreateReadWriteExclusive = 0x1012,  // STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE
};

// A storage element (the root of a file, or a child storage) and a stream; opaque here.
struct StorageObject;
struct StreamObject;

// True when a file or a directory exists at path (a narrow path, as given).
bool pathExists(const char* path);

// The root storage of a new, empty file in the format's default form (major version 3, 512-byte
// sectors); null on failure. It never replaces a file: when one is at path (another process made
// it since the existence test), that file is opened as openDocfile does, mode without its create
// flag.
StorageObject* createDocfile(const WideChar* path, StorageMode mode);
// The root storage of an existing compound file; null when it is missing, busy elsewhere, not a
// compound file, read-only or not a file. When missing is given, it tells the first apart: true
// only when nothing is at path.
StorageObject* openDocfile(const WideChar* path, StorageMode mode, bool* missing = nullptr);

// The child storage of that name; null when there is none or on any error. When missing is
// given, it tells the two apart: true only when the storage does not exist.
StorageObject* openStorage(StorageObject* parent, const WideChar* name, StorageMode mode, bool* missing = nullptr);
// A new, empty child storage replacing any element of that name; null on failure.
StorageObject* createStorage(StorageObject* parent, const WideChar* name, StorageMode mode);
// Removes the element of that name with everything in it; false when there is none.
bool destroyElement(StorageObject* parent, const WideChar* name);
// The stream of that name, positioned at its start; null when there is none or on any error.
StreamObject* openStream(StorageObject* parent, const WideChar* name, StorageMode mode);
// A new, empty stream replacing any element of that name; null on failure.
StreamObject* createStream(StorageObject* parent, const WideChar* name, StorageMode mode);

// The stream's length in bytes.
bool streamSize(StreamObject* stream, std::uint64_t* size);
// Reads count bytes at the stream's position into buffer and moves the position past them;
// *done receives the number of bytes read.
bool readStream(StreamObject* stream, void* buffer, std::uint32_t count, std::uint32_t* done);
// Writes count bytes at the stream's position and moves the position past them; *done receives
// the number of bytes written.
bool writeStream(StreamObject* stream, const void* data, std::uint32_t count, std::uint32_t* done);

// Makes every change made through the file's objects since the last commit durable in the file,
// all at once. When it fails, the file and its objects are back at the last committed state.
// A no-op that succeeds where changes reach the file directly.
bool commitChanges(StorageObject* root);
// Drops every change since the last commit. A no-op where changes reach the file directly.
void discardChanges(StorageObject* root);

void release(StorageObject* object);
void release(StreamObject* object);

// The recursive, thread-owned per-file lock. Only the file lock registry creates and destroys
// locks; only the stores enter and leave them.
struct RecursiveLock;
// A new lock that no thread holds, or null when it cannot be allocated.
RecursiveLock* createRecursiveLock();
void destroyRecursiveLock(RecursiveLock* lock);
void enterLock(RecursiveLock* lock);
void leaveLock(RecursiveLock* lock);
// The calling process's id: a lock that a store of another process holds (a parent's store in a
// forked child) is held by no thread of this one.
std::uint64_t currentProcess();

// The UTF-16 copy of a NUL-terminated narrow name, converted from the system's narrow code page
// (Windows: the ANSI code page; Linux: UTF-8, where each byte of an ill-formed sequence becomes
// the lone surrogate U+DC00 + byte, so that distinct names stay distinct). The buffer has one
// unit per input byte plus the terminator, which is always enough.
class WideName {
 public:
  explicit WideName(const char* narrow);
  WideName(const WideName&) = delete;
  WideName& operator=(const WideName&) = delete;

  const WideChar* get() const { return units_.get(); }

 private:
  std::unique_ptr<WideChar[]> units_;
};

// Owns one reference to a platform object and releases it on destruction. Given a new object,
// it first releases the one it held and then takes over the new one's reference, adding none.
template <class Object>
class Holder {
 public:
  Holder() = default;
  explicit Holder(Object* object) : object_(object) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { reset(); }

  void reset(Object* object = nullptr) {
    Object* previous = object_;
    object_ = object;
    if (previous != nullptr) release(previous);
  }

  Object* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  Object* object_ = nullptr;
};

using StorageHolder = Holder<StorageObject>;
using StreamHolder = Holder<StreamObject>;

}  // namespace persist::platform
