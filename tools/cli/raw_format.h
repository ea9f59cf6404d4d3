// The compound-file layout as the tool reads and writes it byte by byte: the repair reader, the
// packer that writes salvaged copies and the header dump work below the engine, on files it may
// refuse, so they share this one description of the bytes instead of the engine's internals.
#pragma once

#include <cstddef>
#include <cstdint>

namespace persist_cli::raw {

// Sector ids with a meaning of their own.
inline constexpr uint32_t kMaxRegSect = 0xFFFFFFFA;
inline constexpr uint32_t kDifSect = 0xFFFFFFFC;
inline constexpr uint32_t kFatSect = 0xFFFFFFFD;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kFreeSect = 0xFFFFFFFF;
inline constexpr uint32_t kNoStream = 0xFFFFFFFF;  // a directory link to no entry

inline constexpr size_t kHeaderSize = 512;
inline constexpr uint64_t kMiniStreamCutoff = 4096;  // smaller streams live in mini sectors
inline constexpr uint64_t kMiniSectorSize = 64;
inline constexpr uint64_t kEntrySize = 128;  // one directory entry
inline constexpr uint32_t kHeaderDifatEntries = 109;
inline constexpr uint64_t kRangeLockOffset = 0x7FFFFF00;  // the sector holding it is never used
inline constexpr uint16_t kMinorVersion = 0x003E;
inline constexpr uint16_t kByteOrderMark = 0xFFFE;
inline constexpr uint16_t kMiniSectorShift = 6;
inline constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Where the header keeps each field.
inline constexpr size_t kHdrClsid = 8;
inline constexpr size_t kHdrMinorVersion = 24, kHdrMajorVersion = 26, kHdrByteOrder = 28;
inline constexpr size_t kHdrSectorShift = 30, kHdrMiniSectorShift = 32;
inline constexpr size_t kHdrDirSectors = 40, kHdrFatSectors = 44, kHdrFirstDir = 48;
inline constexpr size_t kHdrTransaction = 52, kHdrMiniCutoff = 56;
inline constexpr size_t kHdrFirstMiniFat = 60, kHdrMiniFatSectors = 64;
inline constexpr size_t kHdrFirstDifat = 68, kHdrDifatSectors = 72, kHdrDifat = 76;

// Where a directory entry keeps each field.
inline constexpr size_t kEntNameLength = 64, kEntType = 66, kEntColor = 67;
inline constexpr size_t kEntLeft = 68, kEntRight = 72, kEntChild = 76, kEntClsid = 80;
inline constexpr size_t kEntStateBits = 96, kEntCreated = 100, kEntModified = 108;
inline constexpr size_t kEntStart = 116, kEntStreamSize = 120;

// Directory entry types.
inline constexpr uint8_t kStorage = 1, kStream = 2, kRoot = 5;

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t Le64(const uint8_t* p) { return Le32(p) | uint64_t(Le32(p + 4)) << 32; }

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v));
  Put32(p + 4, uint32_t(v >> 32));
}

// The units of `unit` bytes that hold `bytes`, for any size an entry may claim (up to 2^64 - 1).
inline uint64_t UnitsFor(uint64_t bytes, uint64_t unit) { return bytes / unit + (bytes % unit != 0); }

}  // namespace persist_cli::raw
