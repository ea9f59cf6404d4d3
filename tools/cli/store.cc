/*
 * Reads, writes and removes records by id in either a user store or a group store, chosen once at
 * construction. The constructor sets one of two store pointers, and every later call picks its
 * branch by testing the user one. Templates hold the logic common to both store types, and the
 * store's own int32_t codes go back to the caller, with 0 as success.
 */
#include "store.h"

#include <limits>

namespace persist_cli {

namespace {

// Reads a variable-length record (version or photo) of store s.
template <class Store>
int32_t ReadSized(Store* s, Record record, const char* id, Bytes* out) {
  std::uint32_t capacity = record == Record::kVersion ? 256 : 64 * 1024;
  // Two rounds suffice: the second asks for exactly the size the first reported.
  for (int round = 0; round < 3; ++round) {
    // For example, a 300-byte version fails in the 256-byte first round with -2 and size 300, so
    // the next round allocates 300.
    Bytes buffer(capacity);
    std::uint32_t size = capacity;
    const int32_t r =
        record == Record::kVersion ? s->readVersion(id, buffer.data(), &size) : s->readPhoto(id, buffer.data(), &size);
    if (r == -2) {
      capacity = size;
      continue;
    }
    if (r == 0) {
      // On success size holds the record's real length, so the unused tail is cut off.
      buffer.resize(size);
      *out = std::move(buffer);
    }
    return r;
  }
  // Reached when the record still did not fit in the third round; out is left untouched.
  return -2;
}

template <class Store>
int32_t ReadFrom(Store* s, Record record, const char* id, uint32_t vcard_size, Bytes* out) {
  if (record != Record::kVcard) return ReadSized(s, record, id, out);
  // readVcard is given no length, so the buffer must already have the full size for this kind.
  Bytes buffer(vcard_size, 0);
  const int32_t r = s->readVcard(id, buffer.data());
  if (r == 0) *out = std::move(buffer);
  return r;
}

template <class Store>
int32_t WriteTo(Store* s, Record record, const char* id, const Bytes& data) {
  const auto size = static_cast<std::uint32_t>(data.size());
  switch (record) {
    case Record::kVersion: return s->writeVersion(id, data.data(), size);
    case Record::kVcard: return s->writeVcard(id, data.data());
    case Record::kPhoto: return s->writePhoto(id, data.data(), size);
  }
  return -1;
}

}  // namespace

RecordStore::RecordStore(const DataDir& dir, Kind kind) : kind_(kind) {
  LocalDataStorageFactory* factory = LocalDataStorageFactory::instance();
  factory->init(dir.base, dir.sub);
  if (kind == Kind::kUser) {
    users_ = factory->createStorageUser();
    if (!users_) throw CliError(kExitError, "the library could not make a user store (out of memory)");
  } else {
    groups_ = factory->createStorageQun();
    if (!groups_) throw CliError(kExitError, "the library could not make a group store (out of memory)");
  }
}

int32_t RecordStore::Read(Record record, const std::string& id, Bytes* out) {
  const uint32_t vcard_size = Info(kind_).vcard_size;
  return users_ ? ReadFrom(users_.get(), record, id.c_str(), vcard_size, out)
                : ReadFrom(groups_.get(), record, id.c_str(), vcard_size, out);
}

int32_t RecordStore::Write(Record record, const std::string& id, const Bytes& data) {
  // WriteTo narrows the size to 32 bits; 2^32 + 5 bytes would otherwise be written as 5.
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) return -1;
  // writeVcard gets only a pointer, so a shorter buffer would be read past its end.
  if (record == Record::kVcard && data.size() != Info(kind_).vcard_size) return -1;
  return users_ ? WriteTo(users_.get(), record, id.c_str(), data) : WriteTo(groups_.get(), record, id.c_str(), data);
}

int32_t RecordStore::Remove(const std::string& id) {
  return users_ ? users_->removeEntry(id.c_str()) : groups_->removeEntry(id.c_str());
}

}  // namespace persist_cli
