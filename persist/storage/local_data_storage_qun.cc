/*
 * Each record call goes to the base class's stream reader or writer under a fixed stream name,
 * "vcard" or "photo", and returns that result unchanged.
 */
#include "persist/storage/local_data_storage_qun.h"

LocalDataStorageQun::LocalDataStorageQun(const char* path) : LocalDataStorage(path) {}

LocalDataStorageQun::~LocalDataStorageQun() = default;

std::int32_t LocalDataStorageQun::readVcard(const char* id, void* buffer) {
  // The length read or the stored length stays here: the caller's buffer is QUN_VCARD_SIZE long.
  std::uint32_t capacity = QUN_VCARD_SIZE;
  return readStream(id, "vcard", buffer, &capacity);
}

std::int32_t LocalDataStorageQun::writeVcard(const char* id, const void* data) {
  // No length is passed in, so a non-null data must point to at least QUN_VCARD_SIZE readable
  // bytes.
  return writeStream(id, "vcard", data, QUN_VCARD_SIZE);
}

std::int32_t LocalDataStorageQun::readPhoto(const char* id, void* buffer, std::uint32_t* size) {
  return readStream(id, "photo", buffer, size);
}

std::int32_t LocalDataStorageQun::writePhoto(const char* id, const void* data, std::uint32_t size) {
  return writeStream(id, "photo", data, size);
}
