// The interface of a user store (file "user.dat"). Its vcard record is 2176 bytes long.
//
// The order of the virtual functions is part of the binary contract: after the four of
// IStorageCommon come readVcard, writeVcard, readPhoto and writePhoto. The rules for identifiers,
// results and sizes are those in istorage_common.h.
#pragma once

#include <cstdint>

#include "persist/interfaces/istorage_common.h"

// The length of the vcard record behind this interface, in bytes.
inline constexpr std::uint32_t USER_VCARD_SIZE = 2176;

class IStorageUser : public IStorageCommon {
 public:
  ~IStorageUser() override {}

  // Reads the identifier's vcard record into buffer, which must hold USER_VCARD_SIZE bytes. No
  // length is reported: a shorter stored record is read whole and leaves the rest of the buffer
  // as it was, and -2 only says that the stored record is longer than that (the buffer is
  // untouched).
  virtual std::int32_t readVcard(const char* id, void* buffer) = 0;
  // Replaces the identifier's vcard record with exactly USER_VCARD_SIZE bytes from data.
  virtual std::int32_t writeVcard(const char* id, const void* data) = 0;
  // Reads the identifier's "photo" record; *size as for readVersion.
  virtual std::int32_t readPhoto(const char* id, void* buffer, std::uint32_t* size) = 0;
  // Replaces the identifier's "photo" record with size bytes from data.
  virtual std::int32_t writePhoto(const char* id, const void* data, std::uint32_t size) = 0;
};
