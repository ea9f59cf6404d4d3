// On-disk layout of a compound file (MS-CFB): constants, the header and the directory entry.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace cfb::internal {

inline constexpr uint32_t kMaxRegSect = 0xFFFFFFFA;
inline constexpr uint32_t kDifSect = 0xFFFFFFFC;
inline constexpr uint32_t kFatSect = 0xFFFFFFFD;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kFreeSect = 0xFFFFFFFF;
inline constexpr uint32_t kNoStream = 0xFFFFFFFF;
inline constexpr uint32_t kMaxRegSid = 0xFFFFFFFA;

inline constexpr uint32_t kMiniSectorSize = 64;
inline constexpr uint32_t kMiniStreamCutoff = 4096;
inline constexpr uint32_t kDirEntrySize = 128;
inline constexpr uint32_t kHeaderDifatEntries = 109;
inline constexpr uint32_t kHeaderSize = 512;
inline constexpr uint32_t kMaxSectorSize = 4096;  // version 4's; version 3's sectors are 512 bytes
// Version 3 files stay at or below 2 GB; the range-lock sector covers these bytes.
inline constexpr uint64_t kMaxV3FileSize = 0x80000000ull;
inline constexpr uint64_t kRangeLockOffset = 0x7FFFFF00ull;

inline constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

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

// The units (sectors or mini sectors) that size bytes take.
inline uint64_t Units(uint64_t size, uint32_t unit) { return size / unit + (size % unit ? 1 : 0); }

struct Header {
  uint16_t minor_version = 0x003E;
  uint16_t major_version = 3;
  uint16_t sector_shift = 9;
  uint16_t mini_sector_shift = 6;
  uint32_t num_dir_sectors = 0;
  uint32_t num_fat_sectors = 0;
  uint32_t first_dir_sector = kEndOfChain;
  uint32_t transaction_signature = 0;
  uint32_t mini_stream_cutoff = kMiniStreamCutoff;
  uint32_t first_minifat_sector = kEndOfChain;
  uint32_t num_minifat_sectors = 0;
  uint32_t first_difat_sector = kEndOfChain;
  uint32_t num_difat_sectors = 0;
  std::array<uint32_t, kHeaderDifatEntries> difat{};

  Header() { difat.fill(kFreeSect); }

  void Serialize(uint8_t out[kHeaderSize]) const {
    std::memset(out, 0, kHeaderSize);
    std::memcpy(out, kSignature, 8);
    Store16(out + 0x18, minor_version);
    Store16(out + 0x1A, major_version);
    Store16(out + 0x1C, 0xFFFE);
    Store16(out + 0x1E, sector_shift);
    Store16(out + 0x20, mini_sector_shift);
    Store32(out + 0x28, num_dir_sectors);
    Store32(out + 0x2C, num_fat_sectors);
    Store32(out + 0x30, first_dir_sector);
    Store32(out + 0x34, transaction_signature);
    Store32(out + 0x38, mini_stream_cutoff);
    Store32(out + 0x3C, first_minifat_sector);
    Store32(out + 0x40, num_minifat_sectors);
    Store32(out + 0x44, first_difat_sector);
    Store32(out + 0x48, num_difat_sectors);
    for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) Store32(out + 0x4C + 4 * i, difat[i]);
  }

  // Parses the fields; validation is the caller's.
  void Parse(const uint8_t in[kHeaderSize]) {
    minor_version = Load16(in + 0x18);
    major_version = Load16(in + 0x1A);
    sector_shift = Load16(in + 0x1E);
    mini_sector_shift = Load16(in + 0x20);
    num_dir_sectors = Load32(in + 0x28);
    num_fat_sectors = Load32(in + 0x2C);
    first_dir_sector = Load32(in + 0x30);
    transaction_signature = Load32(in + 0x34);
    mini_stream_cutoff = Load32(in + 0x38);
    first_minifat_sector = Load32(in + 0x3C);
    num_minifat_sectors = Load32(in + 0x40);
    first_difat_sector = Load32(in + 0x44);
    num_difat_sectors = Load32(in + 0x48);
    for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) difat[i] = Load32(in + 0x4C + 4 * i);
  }
};

enum class Color : uint8_t { kRed = 0, kBlack = 1 };

// Fields of a directory entry, for the hot paths that read them where they lie.
inline constexpr size_t kEntryNameBytes = 0x40;  // 16 bits: the name's length in bytes, NUL included
inline constexpr size_t kEntryType = 0x42;
inline constexpr size_t kEntryLeft = 0x44, kEntryRight = 0x48, kEntryChild = 0x4C;
inline constexpr size_t kEntryStart = 0x74;
inline constexpr size_t kEntrySize = 0x78;  // 32 bits in version 3, 64 in version 4
inline uint64_t EntryStreamSize(const uint8_t* raw, bool v3) {
  return v3 ? Load32(raw + kEntrySize) : Load64(raw + kEntrySize);
}

// One 128-byte directory entry, decoded.
struct DirEntry {
  uint32_t id = kNoStream;  // where it was read from; not stored
  std::u16string name;      // without the terminating NUL
  uint8_t type = 0;     // 0 unused, 1 storage, 2 stream, 5 root
  Color color = Color::kBlack;
  uint32_t left = kNoStream;
  uint32_t right = kNoStream;
  uint32_t child = kNoStream;
  std::array<uint8_t, 16> clsid{};
  uint32_t state_bits = 0;
  uint64_t ctime = 0;
  uint64_t mtime = 0;
  uint32_t start = kEndOfChain;
  uint64_t size = 0;

  bool unused() const { return type == 0; }

  void Serialize(uint8_t out[kDirEntrySize]) const {
    std::memset(out, 0, kDirEntrySize);
    if (type != 0) {
      for (size_t i = 0; i < name.size() && i < 31; ++i) Store16(out + 2 * i, name[i]);
      Store16(out + kEntryNameBytes, uint16_t((name.size() + 1) * 2));
    }
    out[kEntryType] = type;
    out[0x43] = type == 0 ? 0 : uint8_t(color);
    Store32(out + kEntryLeft, left);
    Store32(out + kEntryRight, right);
    Store32(out + kEntryChild, child);
    if (type == 0) return;  // unused: all zero but the links
    std::memcpy(out + 0x50, clsid.data(), 16);
    Store32(out + 0x60, state_bits);
    Store64(out + 0x64, ctime);
    Store64(out + 0x6C, mtime);
    Store32(out + kEntryStart, start);
    Store64(out + kEntrySize, size);
  }

  // Decodes; the high half of the size of a version 3 file is junk from some writers and ignored.
  void Parse(const uint8_t in[kDirEntrySize], bool v3) {
    uint16_t name_bytes = Load16(in + kEntryNameBytes);
    size_t units = name_bytes >= 2 ? std::min<size_t>(name_bytes / 2 - 1, 31) : 0;
    name.resize(units);
    for (size_t i = 0; i < units; ++i) name[i] = char16_t(Load16(in + 2 * i));
    type = in[kEntryType];
    color = in[0x43] == 0 ? Color::kRed : Color::kBlack;
    left = Load32(in + kEntryLeft);
    right = Load32(in + kEntryRight);
    child = Load32(in + kEntryChild);
    std::memcpy(clsid.data(), in + 0x50, 16);
    state_bits = Load32(in + 0x60);
    ctime = Load64(in + 0x64);
    mtime = Load64(in + 0x6C);
    start = Load32(in + kEntryStart);
    size = EntryStreamSize(in, v3);
  }
};

}  // namespace cfb::internal
