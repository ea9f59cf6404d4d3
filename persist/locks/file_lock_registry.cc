/*
 * Locks are made on demand and destroyed together, with lookup, creation and clearing all
 * serialised by one mutex.
 */
#include "persist/locks/file_lock_registry.h"

FileLockRegistry* FileLockRegistry::instance() {
  static FileLockRegistry registry;
  return &registry;
}

FileLockRegistry::Lock* FileLockRegistry::lockFor(const std::string& name) {
  std::lock_guard<std::mutex> hold(guard);
  auto it = lockTable.lower_bound(name);
  // lower_bound gives the first key not below name, so this one comparison settles equality.
  // Otherwise the same position serves as the insertion hint.
  if (it != lockTable.end() && !(name < it->first)) return it->second;
  // The entry is made first, so that a failing insertion cannot leak a new lock.
  it = lockTable.emplace_hint(it, name, nullptr);
  it->second = persist::platform::createRecursiveLock();
  return it->second;
}

void FileLockRegistry::clearAll() {
  std::lock_guard<std::mutex> hold(guard);
  for (auto& entry : lockTable) {
    if (entry.second != nullptr) persist::platform::destroyRecursiveLock(entry.second);
  }
  lockTable.clear();
}

FileLockRegistry::~FileLockRegistry() { clearAll(); }
