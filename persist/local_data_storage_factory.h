// LocalDataStorageFactory: the library's way in, and its only exported class.
//
//   LocalDataStorageFactory* factory = LocalDataStorageFactory::instance();
//   factory->init("/home/ann/.app", "12345");          // files in /home/ann/.app/12345/
//   Sptr<IStorageUser> users = factory->createStorageUser();
//   if (users) users->writeVersion("ann@example", "v1", 2);
//
// instance() gives the single factory; init() names the directory pair; each create call opens
// (or creates) the pair's "user.dat" or "qun.dat" in a new store. The paths are built as
// baseDir + "\" + subDir + "\user.dat" (or "\qun.dat"); on Linux every backslash is a directory
// separator. The strings are in the platform's encoding: UTF-8 on Linux, the ANSI code page on
// Windows. Directories are never created: a store on a missing directory answers -1 to
// everything.
//
// Threads: a store holds its file's lock from creation to destruction and must be used and
// destroyed on the thread that created it. createStorageUser on another thread waits until that
// user store is destroyed (likewise for group stores; user and group stores never wait for each
// other). On its own thread, a second store on the same file is created at once but gets no file,
// so it answers -1. init() belongs where no store exists and no other thread is in the library;
// called while a store lives, it keeps that store's lock (see init).
#pragma once

#include <string>

#include "persist/export.h"
#include "persist/interfaces/istorage_qun.h"
#include "persist/interfaces/istorage_user.h"
#include "persist/interfaces/sptr.h"

class PERSIST_EXPORT LocalDataStorageFactory {
 public:
  // The single instance: never null, the same pointer on every call. Created on the first call
  // and destroyed when the library is unloaded.
  static LocalDataStorageFactory* instance();

  // Destroys every per-file lock that no living store holds (a living store's stays, so that it
  // goes on under it and a new store of that file waits for it) and remembers the directory pair,
  // which is used as given (no check, no normalisation). May be called again; later stores use
  // the new pair.
  void init(const std::string& base, const std::string& sub);

  // A new user store on baseDir\subDir\user.dat in a handle with count 1. Empty before init, or
  // when memory for the store or its handle runs out.
  Sptr<IStorageUser> createStorageUser() const;
  // A new group store on baseDir\subDir\qun.dat; as createStorageUser otherwise.
  Sptr<IStorageQun> createStorageQun() const;

  ~LocalDataStorageFactory();
  LocalDataStorageFactory(const LocalDataStorageFactory&) = delete;
  LocalDataStorageFactory& operator=(const LocalDataStorageFactory&) = delete;

 private:
  LocalDataStorageFactory();

  bool initialized;
  std::string baseDir;
  std::string subDir;
};
