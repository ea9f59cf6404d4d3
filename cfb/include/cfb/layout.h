// The byte layout of a compound file (MS-CFB): sector ids, sizes, where the header and a directory
// entry keep each field, and little-endian loads and stores. The engine's own description of the
// bytes, open to programs that read or write them without the engine (the tool's repair reader
// works on files the engine refuses).
#pragma once

#include <cstddef>
#include <cstdint>

namespace cfb::layout {

// Sector ids with a meaning of their own.
inline constexpr uint32_t kMaxRegSect = 0xFFFFFFFA;
inline constexpr uint32_t kDifSect = 0xFFFFFFFC;
inline constexpr uint32_t kFatSect = 0xFFFFFFFD;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kFreeSect = 0xFFFFFFFF;
inline constexpr uint32_t kNoStream = 0xFFFFFFFF;  // a directory link to no entry
inline constexpr uint32_t kMaxRegSid = 0xFFFFFFFA;

inline constexpr uint32_t kMiniSectorSize = 64;
inline constexpr uint32_t kMiniStreamCutoff = 4096;  // smaller streams live in mini sectors
inline constexpr uint32_t kDirEntrySize = 128;
inline constexpr uint32_t kHeaderDifatEntries = 109;
inline constexpr uint32_t kHeaderSize = 512;
inline constexpr uint32_t kMaxSectorSize = 4096;  // version 4's; version 3's sectors are 512 bytes
// Version 3 files stay at or below 2 GB; the range-lock sector covers these bytes.
inline constexpr uint64_t kMaxV3FileSize = 0x80000000ull;
inline constexpr uint64_t kRangeLockOffset = 0x7FFFFF00ull;
inline constexpr uint16_t kMinorVersion = 0x003E;
inline constexpr uint16_t kByteOrderMark = 0xFFFE;
inline constexpr uint16_t kMiniSectorShift = 6;

inline constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Where the header keeps each field.
inline constexpr size_t kHdrClsid = 0x08, kHdrMinorVersion = 0x18, kHdrMajorVersion = 0x1A;
inline constexpr size_t kHdrByteOrder = 0x1C, kHdrSectorShift = 0x1E, kHdrMiniSectorShift = 0x20;
inline constexpr size_t kHdrDirSectors = 0x28, kHdrFatSectors = 0x2C, kHdrFirstDir = 0x30;
inline constexpr size_t kHdrTransaction = 0x34, kHdrMiniCutoff = 0x38;
inline constexpr size_t kHdrFirstMiniFat = 0x3C, kHdrMiniFatSectors = 0x40;
inline constexpr size_t kHdrFirstDifat = 0x44, kHdrDifatSectors = 0x48, kHdrDifat = 0x4C;

// Where a directory entry keeps each field.
inline constexpr size_t kEntryNameBytes = 0x40;  // 16 bits: the name's length in bytes, NUL included
inline constexpr size_t kEntryType = 0x42, kEntryColor = 0x43;
inline constexpr size_t kEntryLeft = 0x44, kEntryRight = 0x48, kEntryChild = 0x4C;
inline constexpr size_t kEntryClsid = 0x50, kEntryStateBits = 0x60;
inline constexpr size_t kEntryCreated = 0x64, kEntryModified = 0x6C;
inline constexpr size_t kEntryStart = 0x74;
inline constexpr size_t kEntrySize = 0x78;  // 32 bits in version 3, 64 in version 4

// Directory entry types.
inline constexpr uint8_t kStorage = 1, kStream = 2, kRoot = 5;

inline uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Load64(const uint8_t* p) { return Load32(p) | (uint64_t(Load32(p + 4)) << 32); }
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void Store64(uint8_t* p, uint64_t v) {
  Store32(p, uint32_t(v));
  Store32(p + 4, uint32_t(v >> 32));
}

// The units (sectors or mini sectors) that size bytes take, for any size an entry may claim.
inline uint64_t Units(uint64_t size, uint32_t unit) { return size / unit + (size % unit ? 1 : 0); }

}  // namespace cfb::layout
