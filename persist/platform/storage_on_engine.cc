// Structured storage on the cfb engine. A root object owns the open compound file; child objects
// share it, and the file is closed (and its lock released) when the last of them is released.
#include "persist/platform/storage_on_engine.h"

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "cfb/compound_file.h"
#include "persist/platform/linux_test_env.h"

namespace persist::platform {

namespace engine {
namespace {

// Constant-initialised: nothing runs when the library is loaded.
std::atomic<cfb::Env*> chosenEnv{nullptr};
std::atomic<void (*)()> createHook{nullptr};

}  // namespace

cfb::Env* testEnv() { return chosenEnv.load(std::memory_order_acquire); }

cfb::Env* currentEnv() {
  cfb::Env* env = testEnv();
  return env != nullptr ? env : cfb::Env::Default();
}

}  // namespace engine

namespace {

struct OpenFile {
  std::unique_ptr<cfb::CompoundFile> file;
  std::atomic<std::uint32_t> references{1};
};

void addReference(OpenFile* open) { open->references.fetch_add(1, std::memory_order_relaxed); }

void dropReference(OpenFile* open) {
  if (open->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete open;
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

void useEnvForTesting(cfb::Env* env) { engine::chosenEnv.store(env, std::memory_order_release); }

void onCreateForTesting(void (*hook)()) { engine::createHook.store(hook, std::memory_order_release); }

// The engine always opens a file for reading and writing with exclusive access, which is what the
// modes used here ask for. Creating never replaces a file: one that another process made since
// the store found none (and may have filled and closed since) is opened instead, with every check
// of an open.
StorageObject* createDocfile(const WideChar* path, StorageMode mode) {
  if (void (*hook)() = engine::createHook.load(std::memory_order_acquire)) hook();
  std::unique_ptr<cfb::CompoundFile> file;
  const cfb::Status status =
      cfb::CompoundFile::CreateNew(engine::currentEnv(), engine::filePath(path), cfb::Options{}, &file);
  if (status.code() == cfb::Code::kExists) return openDocfile(path, mode);
  if (!status.ok()) return nullptr;
  return rootObject(std::move(file));
}

StorageObject* openDocfile(const WideChar* path, StorageMode /*mode*/, bool* missing) {
  std::unique_ptr<cfb::CompoundFile> file;
  const cfb::Status status = cfb::CompoundFile::Open(engine::currentEnv(), engine::filePath(path),
                                                     cfb::OpenMode::kReadWrite, cfb::Options{}, &file);
  if (missing) *missing = status.code() == cfb::Code::kNotFound;
  if (!status.ok()) return nullptr;
  return rootObject(std::move(file));
}

// Child elements have no access mode of their own in the engine: they share the file's.
StorageObject* openStorage(StorageObject* parent, const WideChar* name, StorageMode /*mode*/, bool* missing) {
  cfb::Storage child;
  const cfb::Status status = parent->storage.OpenStorage(engine::elementName(name), &child);
  if (missing) *missing = status.code() == cfb::Code::kNotFound;
  if (!status.ok()) return nullptr;
  return childStorage(parent->open, child);
}

StorageObject* createStorage(StorageObject* parent, const WideChar* name, StorageMode /*mode*/) {
  cfb::Storage child;
  if (!parent->storage.CreateStorage(engine::elementName(name), &child).ok()) return nullptr;
  return childStorage(parent->open, child);
}

bool destroyElement(StorageObject* parent, const WideChar* name) {
  return parent->storage.DestroyElement(engine::elementName(name)).ok();
}

StreamObject* openStream(StorageObject* parent, const WideChar* name, StorageMode /*mode*/) {
  cfb::Stream stream;
  if (!parent->storage.OpenStream(engine::elementName(name), &stream).ok()) return nullptr;
  return childStream(parent->open, stream);
}

StreamObject* createStream(StorageObject* parent, const WideChar* name, StorageMode /*mode*/) {
  cfb::Stream stream;
  if (!parent->storage.CreateStream(engine::elementName(name), &stream).ok()) return nullptr;
  return childStream(parent->open, stream);
}

bool streamSize(StreamObject* stream, std::uint64_t* size) { return stream->stream.Size(size).ok(); }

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

}  // namespace persist::platform
