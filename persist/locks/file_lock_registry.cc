/*
 * Keeps one recursive lock per name with a count of the stores holding it, all under one mutex.
 * Lookups create entries on demand, holdFor and letGo move the count, and clearAll reads it to
 * choose what to destroy. Locks are handed out but not entered here, so waiting for one never
 * blocks the table.
 */
#include "persist/locks/file_lock_registry.h"

FileLockRegistry* FileLockRegistry::instance() {
  static FileLockRegistry registry;
  return &registry;
}

// Called with the guard held.
FileLockRegistry::Entry& FileLockRegistry::entryFor(const std::string& name) {
  auto it = lockTable.lower_bound(name);
  // lower_bound yields the first key not below name, so this test means equality; otherwise the
  // iterator serves as the insertion hint.
  if (it != lockTable.end() && !(name < it->first)) return it->second;
  // The entry is made first, so that a failing insertion cannot leak a new lock.
  it = lockTable.emplace_hint(it, name, Entry{});
  it->second.lock = persist::platform::createRecursiveLock();
  return it->second;
}

FileLockRegistry::Lock* FileLockRegistry::lockFor(const std::string& name) {
  std::lock_guard<std::mutex> hold(guard);
  return entryFor(name).lock;
}

FileLockRegistry::Lock* FileLockRegistry::holdFor(const std::string& name) {
  std::lock_guard<std::mutex> hold(guard);
  Entry& entry = entryFor(name);
  const std::uint64_t process = persist::platform::currentProcess();
  // With 2 inherited stores, a child's first hold resets the count and ends at 1.
  if (entry.process != process) entry.livingStores = 0;  // a parent's, before a fork
  entry.process = process;
  ++entry.livingStores;
  return entry.lock;
}

void FileLockRegistry::letGo(const std::string& name) {
  std::lock_guard<std::mutex> hold(guard);
  auto it = lockTable.find(name);
  // The zero test keeps the unsigned count from wrapping.
  if (it != lockTable.end() && it->second.livingStores > 0) --it->second.livingStores;
}

void FileLockRegistry::clearAll() {
  std::lock_guard<std::mutex> hold(guard);
  for (auto it = lockTable.begin(); it != lockTable.end();) {
    if (it->second.livingStores > 0 && it->second.process == persist::platform::currentProcess()) {
      ++it;
      continue;
    }
    if (it->second.lock != nullptr) persist::platform::destroyRecursiveLock(it->second.lock);
    it = lockTable.erase(it);
  }
}

FileLockRegistry::~FileLockRegistry() { clearAll(); }
