#include "persist/storage/local_data_storage.h"

#include <cstring>

#include "persist/locks/file_lock_registry.h"

namespace platform = persist::platform;

namespace persist {

std::string lockNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string entryNameOf(const char* id) {
  const char* at = std::strchr(id, '@');
  return at == nullptr ? std::string(id) : std::string(id, at);
}

bool entryNameStorable(const platform::WideChar* name) {
  std::size_t units = 0;
  for (; name[units] != 0; ++units) {
    const auto unit = static_cast<char16_t>(name[units]);
    if (unit == u'/' || unit == u'\\' || unit == u':' || unit == u'!') return false;
  }
  return units >= 1 && units <= kMaxEntryNameUnits;
}

bool entryNameUsable(const platform::WideChar* name) {
  std::size_t units = 0;
  while (name[units] != 0) ++units;
  return units >= 1 && units <= kMaxEntryNameUnits;
}

}  // namespace persist

namespace {

// Holds the file's lock for one operation: looked up by name, entered if the registry has one,
// left on every exit.
class OperationLock {
 public:
  explicit OperationLock(const std::string& lockName) : lock_(FileLockRegistry::instance()->lockFor(lockName)) {
    if (lock_ != nullptr) platform::enterLock(lock_);
  }
  ~OperationLock() {
    if (lock_ != nullptr) platform::leaveLock(lock_);
  }
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

 private:
  platform::RecursiveLock* lock_;
};

// The changes of one operation: committed by commit(), dropped on any exit without it.
class PendingChanges {
 public:
  explicit PendingChanges(platform::StorageObject* root) : root_(root) {}
  ~PendingChanges() {
    if (root_ != nullptr) platform::discardChanges(root_);
  }
  PendingChanges(const PendingChanges&) = delete;
  PendingChanges& operator=(const PendingChanges&) = delete;

  // A failed commit leaves the file at its last committed state.
  bool commit() {
    platform::StorageObject* root = root_;
    root_ = nullptr;
    return platform::commitChanges(root);
  }

 private:
  platform::StorageObject* root_;
};

}  // namespace

template <class I>
LocalDataStorage<I>::LocalDataStorage(const char* path) : lockName(path) {
  lockName = persist::lockNameOf(lockName);
  // Held for the store's life: init while it lives keeps the lock (file_lock_registry.h).
  platform::RecursiveLock* lock = FileLockRegistry::instance()->holdFor(lockName);
  if (lock != nullptr) platform::enterLock(lock);
  // Should opening raise an exception, the lock is left again before it passes on.
  struct LeaveOnUnwind {
    platform::RecursiveLock* lock;
    const std::string* name;
    ~LeaveOnUnwind() {
      if (name == nullptr) return;
      if (lock != nullptr) platform::leaveLock(lock);
      FileLockRegistry::instance()->letGo(*name);
    }
  } unwind{lock, &lockName};
  rootStorage.reset(openOrCreate(path));
  unwind.name = nullptr;
}

template <class I>
LocalDataStorage<I>::~LocalDataStorage() {
  rootStorage.reset();  // the file is closed before the lock is given up
  FileLockRegistry* registry = FileLockRegistry::instance();
  platform::RecursiveLock* lock = registry->lockFor(lockName);
  if (lock != nullptr) platform::leaveLock(lock);
  registry->letGo(lockName);
}

template <class I>
platform::StorageObject* LocalDataStorage<I>::openOrCreate(const char* path) {
  const platform::WideName widePath(path);
  // Opened first: the common case, a file that is there, costs one path lookup, not two.
  bool missing = false;
  platform::StorageObject* root =
      platform::openDocfile(widePath.get(), platform::StorageMode::kReadWriteExclusive, &missing);
  if (root != nullptr || !missing) return root;
  return platform::createDocfile(widePath.get(), platform::StorageMode::kCreateReadWriteExclusive);
}

template <class I>
platform::StorageObject* LocalDataStorage<I>::openFile(const char* path) {
  return openOrCreate(path);
}

template <class I>
std::int32_t LocalDataStorage<I>::readVersion(const char* id, void* buffer, std::uint32_t* size) {
  return readStream(id, "version", buffer, size);
}

template <class I>
std::int32_t LocalDataStorage<I>::writeVersion(const char* id, const void* data, std::uint32_t size) {
  return writeStream(id, "version", data, size);
}

template <class I>
std::int32_t LocalDataStorage<I>::readStream(const char* id, const char* streamName, void* buffer,
                                             std::uint32_t* size) {
  if (!rootStorage) return -1;
  const platform::WideName entryName(persist::entryNameOf(id).c_str());
  if (!persist::entryNameUsable(entryName.get())) return -1;
  const OperationLock hold(lockName);
  const platform::WideName recordName(streamName);
  // Released in reverse order on every exit: the stream, then the entry, then the lock.
  const platform::StorageHolder entry(
      platform::openStorage(rootStorage.get(), entryName.get(), platform::StorageMode::kReadExclusive));
  if (!entry) return -1;
  const platform::StreamHolder stream(
      platform::openStream(entry.get(), recordName.get(), platform::StorageMode::kReadExclusive));
  if (!stream) return -1;
  std::uint64_t length = 0;
  if (!platform::streamSize(stream.get(), &length)) return -1;
  if (static_cast<std::uint64_t>(*size) < length) {
    *size = static_cast<std::uint32_t>(length);
    return -2;
  }
  if (!platform::readStream(stream.get(), buffer, static_cast<std::uint32_t>(length), size)) {
    return -1;
  }
  return 0;
}

template <class I>
std::int32_t LocalDataStorage<I>::writeStream(const char* id, const char* streamName, const void* data,
                                              std::uint32_t size) {
  if (!rootStorage) return -1;
  // Nothing to copy the bytes from: refused before the old record is touched. A zero-length
  // record needs no source and is stored empty.
  if (data == nullptr && size > 0) return -1;
  // Refused here, before the platform sees it: a name one side could not store never gets in.
  if (!persist::entryNameStorable(platform::WideName(persist::entryNameOf(id).c_str()).get())) return -1;
  const OperationLock hold(lockName);
  PendingChanges changes(rootStorage.get());
  if (replaceStream(id, streamName, data, size) != 0) return -1;
  return changes.commit() ? 0 : -1;
}

template <class I>
std::int32_t LocalDataStorage<I>::replaceStream(const char* id, const char* streamName, const void* data,
                                                std::uint32_t size) {
  const platform::WideName entryName(persist::entryNameOf(id).c_str());
  const platform::WideName recordName(streamName);
  bool missing = false;
  platform::StorageHolder entry(
      platform::openStorage(rootStorage.get(), entryName.get(), platform::StorageMode::kWriteExclusive, &missing));
  if (!entry) {
    // Only a missing entry is created. One that exists but failed to open (an I/O error, a
    // damaged file) is left alone: replacing it would throw away its other records.
    if (!missing) return -1;
    entry.reset(
        platform::createStorage(rootStorage.get(), entryName.get(), platform::StorageMode::kCreateWriteExclusive));
    if (!entry) return -1;
  }
  const platform::StreamHolder stream(
      platform::createStream(entry.get(), recordName.get(), platform::StorageMode::kCreateWriteExclusive));
  if (!stream) return -1;
  std::uint32_t written = 0;
  if (!platform::writeStream(stream.get(), data, size, &written)) return -1;
  return 0;
}

template <class I>
std::int32_t LocalDataStorage<I>::removeEntry(const char* id) {
  if (!rootStorage) return -1;
  const platform::WideName entryName(persist::entryNameOf(id).c_str());
  if (!persist::entryNameUsable(entryName.get())) return -1;
  const OperationLock hold(lockName);
  PendingChanges changes(rootStorage.get());
  if (!platform::destroyElement(rootStorage.get(), entryName.get())) return -1;
  return changes.commit() ? 0 : -1;
}

template class LocalDataStorage<IStorageUser>;
template class LocalDataStorage<IStorageQun>;
