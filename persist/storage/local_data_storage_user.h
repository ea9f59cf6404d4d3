// The store of records about users, on the file "user.dat" that the factory names; vcard records
// are USER_VCARD_SIZE bytes long.
#pragma once

#include <cstdint>

#include "persist/interfaces/istorage_user.h"
#include "persist/storage/local_data_storage.h"

class LocalDataStorageUser : public LocalDataStorage<IStorageUser> {
 public:
  explicit LocalDataStorageUser(const char* path);
  ~LocalDataStorageUser() override;

  std::int32_t readVcard(const char* id, void* buffer) override;
  std::int32_t writeVcard(const char* id, const void* data) override;
  std::int32_t readPhoto(const char* id, void* buffer, std::uint32_t* size) override;
  std::int32_t writePhoto(const char* id, const void* data, std::uint32_t size) override;
};
