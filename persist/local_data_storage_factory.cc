#include "persist/local_data_storage_factory.h"

#include <new>

#include "persist/locks/file_lock_registry.h"
#include "persist/storage/local_data_storage_qun.h"
#include "persist/storage/local_data_storage_user.h"

// Both singletons are function-local statics: each is built on first use and registers its
// destruction with the library's own exit list at that moment, so nothing runs when the library
// is loaded and, at unload, the lock registry (always created later, by the first init) is torn
// down before the factory.
LocalDataStorageFactory* LocalDataStorageFactory::instance() {
  static LocalDataStorageFactory factory;
  return &factory;
}

LocalDataStorageFactory::LocalDataStorageFactory() : initialized(false) {}

LocalDataStorageFactory::~LocalDataStorageFactory() = default;

void LocalDataStorageFactory::init(const std::string& base, const std::string& sub) {
  FileLockRegistry::instance()->clearAll();
  baseDir = base;
  subDir = sub;
  initialized = true;
}

Sptr<IStorageUser> LocalDataStorageFactory::createStorageUser() const {
  if (!initialized) return Sptr<IStorageUser>();
  const std::string path = baseDir + "\\" + subDir + "\\user.dat";
  return Sptr<IStorageUser>(new (std::nothrow) LocalDataStorageUser(path.c_str()));
}

Sptr<IStorageQun> LocalDataStorageFactory::createStorageQun() const {
  if (!initialized) return Sptr<IStorageQun>();
  const std::string path = baseDir + "\\" + subDir + "\\qun.dat";
  return Sptr<IStorageQun>(new (std::nothrow) LocalDataStorageQun(path.c_str()));
}
