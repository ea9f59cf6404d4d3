// FileLockRegistry: the process-wide table of one recursive lock per lock name.
//
// A store's lock name is its file name (the text of its path after the last backslash), so every
// user store shares the lock "user.dat" and every group store the lock "qun.dat", whatever the
// directory. Stores look their lock up by name for every use instead of keeping it, which makes
// the registry the only owner of the locks: only it creates and destroys them; only the stores
// enter and leave them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "persist/platform/platform.h"

class FileLockRegistry {
 public:
  using Lock = persist::platform::RecursiveLock;

  // The single registry, created on the first call; its teardown (clearAll, then the table) is
  // registered with the library's exit list at that moment, so it runs at unload.
  static FileLockRegistry* instance();

  // The lock of that name, created on the first request for it. Null when allocating it failed;
  // that null is kept and returned for the name until the next clearAll.
  Lock* lockFor(const std::string& name);

  // The lock of that name as lockFor gives it, marked as held by a living store until the store
  // calls letGo: clearAll keeps it meanwhile. A store takes its lock so, once, for its life.
  Lock* holdFor(const std::string& name);
  void letGo(const std::string& name);
  // Destroys every lock that no living store of this process holds and forgets it, so that a
  // later lookup gets a new one. A lock a store holds stays, with its entry, so that a factory's
  // init while a store lives cannot destroy it under that store, or let a second store of the
  // file in beside it. A forked child's init still destroys the locks that its parent's stores
  // held, which no thread of the child can leave. Nobody may wait for a lock that no store holds.
  void clearAll();

  // The library only ever uses instance(); separate registries exist only in tests.
  FileLockRegistry() = default;
  ~FileLockRegistry();
  FileLockRegistry(const FileLockRegistry&) = delete;
  FileLockRegistry& operator=(const FileLockRegistry&) = delete;

 private:
  // Guards the table, so that a lookup and the insertion that may follow act as one step.
  std::mutex guard;
  struct Entry {
    Lock* lock = nullptr;       // null when allocating it failed
    unsigned livingStores = 0;  // stores between holdFor and letGo
    std::uint64_t process = 0;  // whose stores they are (a forked child inherits the count)
  };
  // Lock name (compared byte for byte, case-sensitively) to its entry.
  std::map<std::string, Entry> lockTable;
  Entry& entryFor(const std::string& name);
};
