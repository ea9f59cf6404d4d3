// The Linux side of the platform seam: structured storage on the cfb engine, std::recursive_mutex
// for the per-file locks, UTF-8 as the narrow code page.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "cfb/compound_file.h"
#include "cfb/env.h"
#include "persist/platform/linux_test_env.h"
#include "persist/platform/platform.h"

namespace persist::platform {

namespace {

// Constant-initialised: nothing runs when the library is loaded.
std::atomic<cfb::Env*> testEnv{nullptr};

cfb::Env* currentEnv() {
  cfb::Env* env = testEnv.load(std::memory_order_acquire);
  return env != nullptr ? env : cfb::Env::Default();
}

// One open compound file, shared by its root object and every child object taken from it; the
// file is closed (and its lock released) when the last of them is released.
struct OpenFile {
  std::unique_ptr<cfb::CompoundFile> file;
  std::atomic<std::uint32_t> references{1};
};

void addReference(OpenFile* open) { open->references.fetch_add(1, std::memory_order_relaxed); }

void dropReference(OpenFile* open) {
  if (open->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete open;
}

std::u16string_view nameView(const WideChar* name) { return std::u16string_view(name); }

// Backslashes separate directories, as they do in the paths the factory builds.
std::string fileSystemPath(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

void appendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The file-system path of a UTF-16 path: UTF-8, backslashes turned into slashes.
std::string filePath(const WideChar* wide) {
  std::string out;
  for (const WideChar* p = wide; *p != 0; ++p) {
    char32_t cp = *p;
    if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    appendUtf8(&out, cp);
  }
  return fileSystemPath(std::move(out));
}

StorageObject* rootObject(std::unique_ptr<cfb::CompoundFile> file);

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

struct RecursiveLock {
  std::recursive_mutex mutex;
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

bool pathExists(const char* path) { return currentEnv()->Exists(fileSystemPath(path)); }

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
  const cfb::Status status = parent->storage.OpenStorage(nameView(name), &child);
  if (missing) *missing = status.code() == cfb::Code::kNotFound;
  if (!status.ok()) return nullptr;
  return childStorage(parent->open, child);
}

StorageObject* createStorage(StorageObject* parent, const WideChar* name, StorageMode /*mode*/) {
  cfb::Storage child;
  if (!parent->storage.CreateStorage(nameView(name), &child).ok()) return nullptr;
  return childStorage(parent->open, child);
}

bool destroyElement(StorageObject* parent, const WideChar* name) {
  return parent->storage.DestroyElement(nameView(name)).ok();
}

StreamObject* openStream(StorageObject* parent, const WideChar* name, StorageMode /*mode*/) {
  cfb::Stream stream;
  if (!parent->storage.OpenStream(nameView(name), &stream).ok()) return nullptr;
  return childStream(parent->open, stream);
}

StreamObject* createStream(StorageObject* parent, const WideChar* name, StorageMode /*mode*/) {
  cfb::Stream stream;
  if (!parent->storage.CreateStream(nameView(name), &stream).ok()) return nullptr;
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

RecursiveLock* createRecursiveLock() { return new (std::nothrow) RecursiveLock; }

void destroyRecursiveLock(RecursiveLock* lock) { delete lock; }

void enterLock(RecursiveLock* lock) { lock->mutex.lock(); }

void leaveLock(RecursiveLock* lock) { lock->mutex.unlock(); }

// UTF-8 to UTF-16. An ill-formed sequence becomes one U+FFFD per maximal subpart (a lead byte with
// the continuation bytes that could still have completed it), the practice Unicode recommends.
WideName::WideName(const char* narrow) {
  const std::size_t length = std::strlen(narrow);
  units_.reset(new WideChar[length + 1]);
  units_[0] = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(narrow);
  std::size_t out = 0;
  std::size_t i = 0;
  while (i < length) {
    const unsigned lead = in[i];
    if (lead < 0x80) {
      units_[out++] = static_cast<WideChar>(lead);
      ++i;
      continue;
    }
    int needed = 0;
    char32_t cp = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      cp = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      cp = lead & 0x07;
      if (lead == 0xF0) low = 0x90;   // no overlong forms
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      units_[out++] = 0xFFFD;
      ++i;
      continue;
    }
    std::size_t next = i + 1;
    int taken = 0;
    while (taken < needed && next < length && in[next] >= low && in[next] <= high) {
      cp = (cp << 6) | (in[next] & 0x3F);
      low = 0x80;
      high = 0xBF;
      ++taken;
      ++next;
    }
    i = next;
    if (taken < needed) {
      units_[out++] = 0xFFFD;
    } else if (cp >= 0x10000) {
      units_[out++] = static_cast<WideChar>(0xD800 + ((cp - 0x10000) >> 10));
      units_[out++] = static_cast<WideChar>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      units_[out++] = static_cast<WideChar>(cp);
    }
  }
  units_[out] = 0;
}

}  // namespace persist::platform
