// The Windows side of the platform seam: kernel32 critical sections, shlwapi's PathFileExistsA (for
// pathExists, which the stores do not call),
// MultiByteToWideChar with the ANSI code page, and structured storage from one of two services:
//
//   ole32 (the default)       StgCreateDocfile, StgOpenStorage and the IStorage and IStream calls,
//                             in direct mode. The seam's opaque objects are the COM interfaces
//                             themselves, each carrying the one reference that its call delivered.
//                             Changes reach the file as they are made, so committing and
//                             discarding have nothing to do.
//   the cfb engine            with PERSIST_STORAGE_CFB defined: the same engine as on Linux, on
//                             its Windows Env (storage_on_engine.cc, shared with Linux). Every
//                             record write is one atomic commit there.
//
// Everything but the structured storage is the same in both.
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>

#include <new>
#include <string>

#include "cfb/name.h"
#include "persist/platform/platform.h"

#if defined(PERSIST_STORAGE_CFB)
#include "cfb/env.h"
#include "persist/platform/storage_on_engine.h"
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

std::uint64_t currentProcess() { return GetCurrentProcessId(); }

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

// The format matches names without regard to letter case, by its simple upper-casing of every
// unit; an ole32 that folds ASCII only (Wine's) misses "É" for "é". Such a name, missed, is
// looked for one by one, as the engine on Linux finds it: the element spelt exactly so, else the
// one element that folds the same. Two that fold the same, neither spelt so, are ambiguous: no
// element, and not missing either, so that nothing is created beside them.
enum class Spelling { kFound, kMissing, kAmbiguous };

bool hasNonAscii(const WideChar* name) {
  for (; *name != 0; ++name) {
    if (*name >= 0x80) return true;
  }
  return false;
}

Spelling storedSpelling(IStorage* parent, const WideChar* name, std::wstring* stored) {
  std::u16string wanted;
  for (const WideChar* p = name; *p != 0; ++p) wanted.push_back(static_cast<char16_t>(*p));
  IEnumSTATSTG* items = nullptr;
  if (FAILED(parent->EnumElements(0, nullptr, 0, &items))) return Spelling::kMissing;
  int matches = 0;
  STATSTG stat;
  ULONG got = 0;
  while (items->Next(1, &stat, &got) == S_OK && got == 1) {
    std::u16string units;
    for (const WCHAR* p = stat.pwcsName; p != nullptr && *p != 0; ++p) units.push_back(static_cast<char16_t>(*p));
    CoTaskMemFree(stat.pwcsName);
    if (cfb::CompareNames(units, wanted) != 0) continue;
    ++matches;
    *stored = std::wstring(units.begin(), units.end());
  }
  items->Release();
  if (matches == 0) return Spelling::kMissing;
  return matches == 1 ? Spelling::kFound : Spelling::kAmbiguous;
}

bool pathExists(const char* path) { return PathFileExistsA(path) != FALSE; }

// Created without STGM_CREATE, so that an existing file is never replaced: a file that appeared
// since the existence test is opened instead. Otherwise the pointer stays null on failure.
StorageObject* createDocfile(const WideChar* path, StorageMode mode) {
  IStorage* root = nullptr;
  const DWORD keep = flags(mode) & ~static_cast<DWORD>(STGM_CREATE);
  if (StgCreateDocfile(path, keep, 0, &root) == STG_E_FILEALREADYEXISTS) {
    StgOpenStorage(path, nullptr, keep, nullptr, 0, &root);
  }
  return seam(root);
}

StorageObject* openDocfile(const WideChar* path, StorageMode mode, bool* missing) {
  IStorage* root = nullptr;
  const HRESULT hr = StgOpenStorage(path, nullptr, flags(mode), nullptr, 0, &root);
  if (missing) *missing = hr == STG_E_FILENOTFOUND;
  return seam(root);
}

StorageObject* openStorage(StorageObject* parent, const WideChar* name, StorageMode mode, bool* missing) {
  IStorage* child = nullptr;
  HRESULT hr = com(parent)->OpenStorage(name, nullptr, flags(mode), nullptr, 0, &child);
  if (hr == STG_E_FILENOTFOUND && hasNonAscii(name)) {
    std::wstring stored;
    const Spelling found = storedSpelling(com(parent), name, &stored);
    if (found == Spelling::kFound) {
      hr = com(parent)->OpenStorage(stored.c_str(), nullptr, flags(mode), nullptr, 0, &child);
    } else if (found == Spelling::kAmbiguous) {
      hr = STG_E_INVALIDNAME;
    }
  }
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
  const HRESULT hr = com(parent)->DestroyElement(name);
  if (hr != STG_E_FILENOTFOUND || !hasNonAscii(name)) return SUCCEEDED(hr);
  std::wstring stored;
  if (storedSpelling(com(parent), name, &stored) != Spelling::kFound) return false;
  return SUCCEEDED(com(parent)->DestroyElement(stored.c_str()));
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

bool writeStream(StreamObject* stream, const void* data, std::uint32_t count, std::uint32_t* done) {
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

// wchar_t and char16_t are both UTF-16 here, but distinct types: the units are copied.
std::u16string engine::elementName(const WideChar* name) {
  std::u16string out;
  for (const WideChar* p = name; *p != 0; ++p) out.push_back(static_cast<char16_t>(*p));
  return out;
}

// The Env's path: the UTF-16 path in UTF-8 (unpaired surrogates become U+FFFD).
std::string engine::filePath(const WideChar* path) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return std::string();
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path, -1, out.data(), bytes, nullptr, nullptr);
  out.pop_back();  // the terminator
  return out;
}

// A test's Env is asked where its files are; otherwise the shell's test sees the same files as
// the engine's Env.
bool pathExists(const char* path) {
  cfb::Env* env = engine::testEnv();
  if (env != nullptr) return env->Exists(engine::filePath(WideName(path).get()));
  return PathFileExistsA(path) != FALSE;
}

#endif  // PERSIST_STORAGE_CFB

}  // namespace persist::platform
