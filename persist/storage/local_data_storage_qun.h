// The store of records about groups, on the file "qun.dat" that the factory names; vcard records
// are QUN_VCARD_SIZE bytes long.
#pragma once

#include <cstdint>

#include "persist/interfaces/istorage_qun.h"
#include "persist/storage/local_data_storage.h"

class LocalDataStorageQun : public LocalDataStorage<IStorageQun> {
 public:
  explicit LocalDataStorageQun(const char* path);
  ~LocalDataStorageQun() override;

  std::int32_t readVcard(const char* id, void* buffer) override;
  std::int32_t writeVcard(const char* id, const void* data) override;
  std::int32_t readPhoto(const char* id, void* buffer, std::uint32_t* size) override;
  std::int32_t writePhoto(const char* id, const void* data, std::uint32_t size) override;
};
