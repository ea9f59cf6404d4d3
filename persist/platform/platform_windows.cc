// The Windows side of the platform seam: shlwapi's PathFileExistsA, kernel32 critical sections,
// MultiByteToWideChar with the ANSI code page, and structured storage from one of two services:
//
//   ole32 (the default)       StgCreateDocfile, StgOpenStorage and the IStorage and IStream calls,
//                             in direct mode. The seam's opaque objects are the COM interfaces
//                             themselves, each carrying the one reference that its call delivered.
//                             Changes reach the file as they are made, so committing and
//                             discarding have nothing to do.
//   the cfb engine            with PERSIST_STORAGE_CFB defined: the same engine as on Linux, on
//                             its Windows Env. Every record write is one atomic commit there.
//
// Everything but the structured storage is the same in both.
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>

#include <new>

#include "persist/platform/platform.h"

#if defined(PERSIST_STORAGE_CFB)
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "cfb/compound_file.h"
#include "cfb/env.h"
#include "persist/platform/linux_test_env.h"
#endif

namespace persist::platform {

struct RecursiveLock {
  CRITICAL_SECTION section;
};

RecursiveLock* createRecursiveLock() {
  auto* lock = new (std::nothrow) RecursiveLock;
  if (lock != nullptr) InitializeCriticalSection(&lock->section);
  return lock;
}

void destroyRecursiveLock(RecursiveLock* lock) {
  DeleteCriticalSection(&lock->section);
  delete lock;
}

void enterLock(RecursiveLock* lock) { EnterCriticalSection(&lock->section); }

void leaveLock(RecursiveLock* lock) { LeaveCriticalSection(&lock->section); }

// The conversion's result is not examined: the buffer starts as an empty name.
WideName::WideName(const char* narrow) {
  const int units = lstrlenA(narrow) + 1;
  units_.reset(new WideChar[units]);
  units_[0] = 0;
  MultiByteToWideChar(CP_ACP, 0, narrow, -1, units_.get(), units);
}

#if !defined(PERSIST_STORAGE_CFB)

namespace {

IStorage* com(StorageObject* object) { return reinterpret_cast<IStorage*>(object); }
IStream* com(StreamObject* object) { return reinterpret_cast<IStream*>(object); }
StorageObject* seam(IStorage* storage) { return reinterpret_cast<StorageObject*>(storage); }
StreamObject* seam(IStream* stream) { return reinterpret_cast<StreamObject*>(stream); }
DWORD flags(StorageMode mode) { return static_cast<DWORD>(mode); }

}  // namespace

bool pathExists(const char* path) { return PathFileExistsA(path) != FALSE; }

// The result codes of the two root calls are not examined: the pointer stays null on failure.
StorageObject* createDocfile(const WideChar* path, StorageMode mode) {
  IStorage* root = nullptr;
  StgCreateDocfile(path, flags(mode), 0, &root);
  return seam(root);
}

StorageObject* openDocfile(const WideChar* path, StorageMode mode) {
  IStorage* root = nullptr;
  StgOpenStorage(path, nullptr, flags(mode), nullptr, 0, &root);
  return seam(root);
}

StorageObject* openStorage(StorageObject* parent, const WideChar* name, StorageMode mode,
                           bool* missing) {
  IStorage* child = nullptr;
  const HRESULT hr = com(parent)->OpenStorage(name, nullptr, flags(mode), nullptr, 0, &child);
  if (missing) *missing = hr == STG_E_FILENOTFOUND;
  if (FAILED(hr)) return nullptr;
  return seam(child);
}

StorageObject* createStorage(StorageObject* parent, const WideChar* name, StorageMode mode) {
  IStorage* child = nullptr;
  if (FAILED(com(parent)->CreateStorage(name, flags(mode), 0, 0, &child))) return nullptr;
  return seam(child);
}

bool destroyElement(StorageObject* parent, const WideChar* name) {
  return SUCCEEDED(com(parent)->DestroyElement(name));
}

StreamObject* openStream(StorageObject* parent, const WideChar* name, StorageMode mode) {
  IStream* stream = nullptr;
  if (FAILED(com(parent)->OpenStream(name, nullptr, flags(mode), 0, &stream))) return nullptr;
  return seam(stream);
}

StreamObject* createStream(StorageObject* parent, const WideChar* name, StorageMode mode) {
  IStream* stream = nullptr;
  if (FAILED(com(parent)->CreateStream(name, flags(mode), 0, 0, &stream))) return nullptr;
  return seam(stream);
}

bool streamSize(StreamObject* stream, std::uint64_t* size) {
  STATSTG stat = {};
  if (FAILED(com(stream)->Stat(&stat, STATFLAG_NONAME))) return false;
  *size = stat.cbSize.QuadPart;
  return true;
}

bool readStream(StreamObject* stream, void* buffer, std::uint32_t count, std::uint32_t* done) {
  ULONG read = 0;
  if (FAILED(com(stream)->Read(buffer, count, &read))) return false;
  *done = read;
  return true;
}

bool writeStream(StreamObject* stream, const void* data, std::uint32_t count,
                 std::uint32_t* done) {
  ULONG written = 0;
  if (FAILED(com(stream)->Write(data, count, &written))) return false;
  *done = written;
  return true;
}

bool commitChanges(StorageObject* /*root*/) { return true; }

void discardChanges(StorageObject* /*root*/) {}

void release(StorageObject* object) { com(object)->Release(); }

void release(StreamObject* object) { com(object)->Release(); }

#else  // PERSIST_STORAGE_CFB

namespace {

// Constant-initialised: nothing runs when the library is loaded.
std::atomic<cfb::Env*> testEnv{nullptr};

cfb::Env* currentEnv() {
  cfb::Env* env = testEnv.load(std::memory_order_acquire);
  return env != nullptr ? env : cfb::Env::Default();
}

// One open compound file, shared by its root object and every child object taken from it; the
// file is closed (and its share-mode lock ended) when the last of them is released.
struct OpenFile {
  std::unique_ptr<cfb::CompoundFile> file;
  std::atomic<std::uint32_t> references{1};
};

void addReference(OpenFile* open) { open->references.fetch_add(1, std::memory_order_relaxed); }

void dropReference(OpenFile* open) {
  if (open->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete open;
}

// wchar_t and char16_t are both UTF-16 here, but distinct types: the units are copied.
std::u16string engineName(const WideChar* name) {
  std::u16string out;
  for (const WideChar* p = name; *p != 0; ++p) out.push_back(static_cast<char16_t>(*p));
  return out;
}

// The Env's path: the UTF-16 path in UTF-8 (unpaired surrogates become U+FFFD).
std::string filePath(const WideChar* path) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return std::string();
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path, -1, out.data(), bytes, nullptr, nullptr);
  out.pop_back();  // the terminator
  return out;
}

}  // namespace

struct StorageObject {
  OpenFile* open;
  cfb::Storage storage;
};

struct StreamObject {
  OpenFile* open;
  cfb::Stream stream;
  std::uint64_t position = 0;
};

namespace {

StorageObject* rootObject(std::unique_ptr<cfb::CompoundFile> file) {
  auto* open = new (std::nothrow) OpenFile;
  if (open == nullptr) return nullptr;
  open->file = std::move(file);
  auto* root = new (std::nothrow) StorageObject{open, open->file->Root()};
  if (root == nullptr) dropReference(open);
  return root;
}

StorageObject* childStorage(OpenFile* open, const cfb::Storage& storage) {
  auto* child = new (std::nothrow) StorageObject{open, storage};
  if (child != nullptr) addReference(open);
  return child;
}

StreamObject* childStream(OpenFile* open, const cfb::Stream& stream) {
  auto* child = new (std::nothrow) StreamObject{open, stream, 0};
  if (child != nullptr) addReference(open);
  return child;
}

}  // namespace

void useEnvForTesting(cfb::Env* env) { testEnv.store(env, std::memory_order_release); }

// A test's Env is asked where its files are; otherwise the shell's test sees the same files as
// the engine's Env.
bool pathExists(const char* path) {
  cfb::Env* env = testEnv.load(std::memory_order_acquire);
  if (env != nullptr) return env->Exists(filePath(WideName(path).get()));
  return PathFileExistsA(path) != FALSE;
}

// The engine always opens a file for reading and writing with exclusive access, and creating
// replaces an existing file, which is what the two modes used here ask for.
StorageObject* createDocfile(const WideChar* path, StorageMode /*mode*/) {
  std::unique_ptr<cfb::CompoundFile> file;
  if (!cfb::CompoundFile::Create(currentEnv(), filePath(path), cfb::Options{}, &file).ok()) {
    return nullptr;
  }
  return rootObject(std::move(file));
}

StorageObject* openDocfile(const WideChar* path, StorageMode /*mode*/) {
  std::unique_ptr<cfb::CompoundFile> file;
  if (!cfb::CompoundFile::Open(currentEnv(), filePath(path), cfb::OpenMode::kReadWrite,
                               cfb::Options{}, &file)
           .ok()) {
    return nullptr;
  }
  return rootObject(std::move(file));
}

// Child elements have no access mode of their own in the engine: they share the file's.
StorageObject* openStorage(StorageObject* parent, const WideChar* name, StorageMode /*mode*/,
                           bool* missing) {
  cfb::Storage child;
  const cfb::Status status = parent->storage.OpenStorage(engineName(name), &child);
  if (missing) *missing = status.code() == cfb::Code::kNotFound;
  if (!status.ok()) return nullptr;
  return childStorage(parent->open, child);
}

StorageObject* createStorage(StorageObject* parent, const WideChar* name, StorageMode /*mode*/) {
  cfb::Storage child;
  if (!parent->storage.CreateStorage(engineName(name), &child).ok()) return nullptr;
  return childStorage(parent->open, child);
}

bool destroyElement(StorageObject* parent, const WideChar* name) {
  return parent->storage.DestroyElement(engineName(name)).ok();
}

StreamObject* openStream(StorageObject* parent, const WideChar* name, StorageMode /*mode*/) {
  cfb::Stream stream;
  if (!parent->storage.OpenStream(engineName(name), &stream).ok()) return nullptr;
  return childStream(parent->open, stream);
}

StreamObject* createStream(StorageObject* parent, const WideChar* name, StorageMode /*mode*/) {
  cfb::Stream stream;
  if (!parent->storage.CreateStream(engineName(name), &stream).ok()) return nullptr;
  return childStream(parent->open, stream);
}

bool streamSize(StreamObject* stream, std::uint64_t* size) {
  return stream->stream.Size(size).ok();
}

bool readStream(StreamObject* stream, void* buffer, std::uint32_t count, std::uint32_t* done) {
  std::size_t got = 0;
  if (!stream->stream.ReadAt(stream->position, buffer, count, &got).ok()) return false;
  stream->position += got;
  *done = static_cast<std::uint32_t>(got);
  return true;
}

bool writeStream(StreamObject* stream, const void* data, std::uint32_t count, std::uint32_t* done) {
  if (!stream->stream.WriteAt(stream->position, data, count).ok()) return false;
  stream->position += count;
  *done = count;
  return true;
}

bool commitChanges(StorageObject* root) { return root->open->file->Commit().ok(); }

void discardChanges(StorageObject* root) { root->open->file->Revert(); }

void release(StorageObject* object) {
  OpenFile* open = object->open;
  delete object;
  dropReference(open);
}

void release(StreamObject* object) {
  OpenFile* open = object->open;
  delete object;
  dropReference(open);
}

#endif  // PERSIST_STORAGE_CFB

}  // namespace persist::platform
