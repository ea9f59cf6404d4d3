// The root of the store interfaces: the operations on the "version" record and on a whole entry.
//
// A host reaches every operation through its place in the dispatch table, so the order of the
// virtual functions below is part of the binary contract and must never change: readVersion,
// writeVersion, removeEntry, then the destructor.
//
// Common rules for every store operation:
// - id: a NUL-terminated narrow string, never null, in the platform's encoding: UTF-8 on Linux,
//   the ANSI code page on Windows (the entry's UTF-16 name is converted from it; on Linux each
//   byte of an ill-formed UTF-8 sequence becomes a name unit of its own). Only its text before
//   the first '@' (the entry name) addresses the records; identifiers that differ only in letter
//   case share an entry, and an entry name must fit in 31 UTF-16 units and may not hold '/',
//   '\\', ':' or '!'.
// - Results: 0 success; -1 failure of any kind, a missing entry or record included; -2 (reads
//   only) the caller's capacity is smaller than the stored record.
// - Read sizes: *size is the buffer's capacity on entry. With 0 it becomes the number of bytes
//   read; with -2 it becomes the stored record's length and the buffer is untouched; with -1 it
//   carries nothing (an absent record leaves both size and buffer as they were).
// - A store is created, used and destroyed on one thread: it holds a per-file lock for its whole
//   life. It is deleted through this interface's virtual destructor when the last Sptr copy goes.
#pragma once

#include <cstdint>

class IStorageCommon {
 public:
  // Reads the identifier's "version" record into buffer.
  virtual std::int32_t readVersion(const char* id, void* buffer, std::uint32_t* size) = 0;
  // Replaces the identifier's "version" record with size bytes from data.
  virtual std::int32_t writeVersion(const char* id, const void* data, std::uint32_t size) = 0;
  // Deletes the identifier's entry with every record in it; -1 when there is none.
  virtual std::int32_t removeEntry(const char* id) = 0;
  // Closes the store's file and gives up its lock, then frees the store inside the library.
  virtual ~IStorageCommon() {}
};
