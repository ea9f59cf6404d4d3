#include "persist/storage/local_data_storage_user.h"

LocalDataStorageUser::LocalDataStorageUser(const char* path) : LocalDataStorage(path) {}

LocalDataStorageUser::~LocalDataStorageUser() = default;

std::int32_t LocalDataStorageUser::readVcard(const char* id, void* buffer) {
  // The length read or the stored length stays here: the caller's buffer is USER_VCARD_SIZE long.
  std::uint32_t capacity = USER_VCARD_SIZE;
  return readStream(id, "vcard", buffer, &capacity);
}

std::int32_t LocalDataStorageUser::writeVcard(const char* id, const void* data) {
  return writeStream(id, "vcard", data, USER_VCARD_SIZE);
}

std::int32_t LocalDataStorageUser::readPhoto(const char* id, void* buffer, std::uint32_t* size) {
  // size brings the capacity in and takes a length out, so unlike with a vcard the caller sees the
  // length.
  return readStream(id, "photo", buffer, size);
}

std::int32_t LocalDataStorageUser::writePhoto(const char* id, const void* data, std::uint32_t size) {
  return writeStream(id, "photo", data, size);
}
