// The Windows side of the platform seam: ole32 structured storage in direct mode, shlwapi's
// PathFileExistsA, kernel32 critical sections, and MultiByteToWideChar with the ANSI code page.
//
// The seam's opaque storage and stream objects are the COM interfaces themselves; every object
// handed out carries the one reference that the ole32 call delivered. In direct mode changes
// reach the file as they are made, so committing and discarding have nothing to do.
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>

#include <new>

#include "persist/platform/platform.h"

namespace persist::platform {

namespace {

IStorage* com(StorageObject* object) { return reinterpret_cast<IStorage*>(object); }
IStream* com(StreamObject* object) { return reinterpret_cast<IStream*>(object); }
StorageObject* seam(IStorage* storage) { return reinterpret_cast<StorageObject*>(storage); }
StreamObject* seam(IStream* stream) { return reinterpret_cast<StreamObject*>(stream); }
DWORD flags(StorageMode mode) { return static_cast<DWORD>(mode); }

}  // namespace

struct RecursiveLock {
  CRITICAL_SECTION section;
};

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

}  // namespace persist::platform
