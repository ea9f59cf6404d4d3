// LocalDataStorage<I>: the record store behind both store interfaces.
//
// One object wraps one compound file. Every entry name (an identifier's text before its first '@')
// has a child storage directly under the root, and every record kind is a stream in it ("version"
// here, "vcard" and "photo" in the two concrete stores), holding exactly the bytes last written.
//
// The object holds its file's lock (from FileLockRegistry, by the file name) from before it opens
// the file until after it has closed it, and keeps the file open, read-write and exclusive, for its
// whole life. Each operation enters the same lock once more. A store whose file could not be
// opened or created stays valid and answers -1 to everything, without taking the lock.
//
// A record write or an entry removal is one atomic change of the file: when it fails, the file and
// the store still hold the previous records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "persist/interfaces/istorage_qun.h"
#include "persist/interfaces/istorage_user.h"
#include "persist/platform/platform.h"

namespace persist {

// The lock name of a path: its text after the last backslash, or the whole path without one.
std::string lockNameOf(const std::string& path);
// The entry name of an identifier: its text before the first '@', or the whole identifier.
std::string entryNameOf(const char* id);

// Entry names, in UTF-16 units, that every side's structured storage handles alike (the engine
// on Linux, ole32 on Windows, which takes more than the format allows).
inline constexpr std::size_t kMaxEntryNameUnits = 31;
// A name a new entry may take: 1 to 31 units, none of '/', '\\', ':' and '!'. Writes refuse
// any other before the platform sees it, on every side.
bool entryNameStorable(const platform::WideChar* name);
// A name an existing entry may have: 1 to 31 units. Reads and removals take such a name also
// when it holds a character a new entry may not (another writer's), so what is there stays
// readable and removable; any other name they refuse.
bool entryNameUsable(const platform::WideChar* name);

}  // namespace persist

template <class I>
class LocalDataStorage : public I {
 public:
  // Takes the lock of the path's file name (waiting while a store on another thread holds it),
  // then opens the file at path, or creates it when nothing exists there. Never fails.
  explicit LocalDataStorage(const char* path);
  // Closes the file, then leaves the lock.
  ~LocalDataStorage() override;
  LocalDataStorage(const LocalDataStorage&) = delete;
  LocalDataStorage& operator=(const LocalDataStorage&) = delete;

  std::int32_t readVersion(const char* id, void* buffer, std::uint32_t* size) override;
  std::int32_t writeVersion(const char* id, const void* data, std::uint32_t size) override;
  std::int32_t removeEntry(const char* id) override;

  // Reads the stream streamName of the identifier's entry: 0, -1 or -2, with *size as described
  // in istorage_common.h.
  virtual std::int32_t readStream(const char* id, const char* streamName, void* buffer, std::uint32_t* size);
  // Replaces the stream streamName of the identifier's entry (creating the entry only when it is
  // missing; one that exists but cannot be opened is left alone) with size bytes from data: 0 or
  // -1.
  virtual std::int32_t writeStream(const char* id, const char* streamName, const void* data, std::uint32_t size);
  // Opens the file at path, or creates it when nothing exists there, and returns its root
  // storage (the caller owns the reference), or null. Takes no lock and touches no field.
  virtual persist::platform::StorageObject* openFile(const char* path);

 private:
  static persist::platform::StorageObject* openOrCreate(const char* path);
  // The body of writeStream; its changes are committed or dropped by the caller.
  std::int32_t replaceStream(const char* id, const char* streamName, const void* data, std::uint32_t size);

  std::string lockName;
  persist::platform::StorageHolder rootStorage;
};

extern template class LocalDataStorage<IStorageUser>;
extern template class LocalDataStorage<IStorageQun>;
