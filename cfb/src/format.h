// The header and the directory entry of a compound file, decoded and encoded; the byte layout
// they follow is the public cfb/layout.h.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "cfb/layout.h"

namespace cfb::internal {

// The constants, field offsets and little-endian helpers are the public layout's.
using namespace cfb::layout;

// The defaults describe an empty version 3 file: a sector_shift of 9 means 1 << 9 = 512-byte
// sectors, a mini_sector_shift of 6 means 64-byte mini sectors, and each chain starts at the
// end-of-chain mark, so none has a sector yet.
struct Header {
  uint16_t minor_version = kMinorVersion;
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

  // Zero is a valid sector number, so slots left zeroed would all claim sector 0; the free mark
  // says that they name no FAT sector.
  Header() { difat.fill(kFreeSect); }

  // The buffer is cleared first so that header bytes no field covers go out as zero. The signature
  // and byte order mark come from constants, not from members.
  void Serialize(uint8_t out[kHeaderSize]) const {
    std::memset(out, 0, kHeaderSize);
    std::memcpy(out, kSignature, 8);
    Store16(out + kHdrMinorVersion, minor_version);
    Store16(out + kHdrMajorVersion, major_version);
    Store16(out + kHdrByteOrder, kByteOrderMark);
    Store16(out + kHdrSectorShift, sector_shift);
    Store16(out + kHdrMiniSectorShift, mini_sector_shift);
    Store32(out + kHdrDirSectors, num_dir_sectors);
    Store32(out + kHdrFatSectors, num_fat_sectors);
    Store32(out + kHdrFirstDir, first_dir_sector);
    Store32(out + kHdrTransaction, transaction_signature);
    Store32(out + kHdrMiniCutoff, mini_stream_cutoff);
    Store32(out + kHdrFirstMiniFat, first_minifat_sector);
    Store32(out + kHdrMiniFatSectors, num_minifat_sectors);
    Store32(out + kHdrFirstDifat, first_difat_sector);
    Store32(out + kHdrDifatSectors, num_difat_sectors);
    for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) Store32(out + kHdrDifat + 4 * i, difat[i]);
  }

  // Parses the fields; validation is the caller's.
  void Parse(const uint8_t in[kHeaderSize]) {
    // The signature and byte order mark are not kept, so a check of them has to look at the raw
    // bytes. The shifts arrive as stored and need a range check before anything is shifted by
    // them.
    minor_version = Load16(in + kHdrMinorVersion);
    major_version = Load16(in + kHdrMajorVersion);
    sector_shift = Load16(in + kHdrSectorShift);
    mini_sector_shift = Load16(in + kHdrMiniSectorShift);
    num_dir_sectors = Load32(in + kHdrDirSectors);
    num_fat_sectors = Load32(in + kHdrFatSectors);
    first_dir_sector = Load32(in + kHdrFirstDir);
    transaction_signature = Load32(in + kHdrTransaction);
    mini_stream_cutoff = Load32(in + kHdrMiniCutoff);
    first_minifat_sector = Load32(in + kHdrFirstMiniFat);
    num_minifat_sectors = Load32(in + kHdrMiniFatSectors);
    first_difat_sector = Load32(in + kHdrFirstDifat);
    num_difat_sectors = Load32(in + kHdrDifatSectors);
    for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) difat[i] = Load32(in + kHdrDifat + 4 * i);
  }
};

// The values are the bytes stored on disk, so Serialize can cast them directly.
enum class Color : uint8_t { kRed = 0, kBlack = 1 };

// raw points at the start of the entry, not at its size field. With a low half of 0x1000 and a
// high half of 0xFFFFFFFF, version 3 gives 4096, while version 4 takes all 64 bits.
inline uint64_t EntryStreamSize(const uint8_t* raw, bool v3) {
  return v3 ? Load32(raw + kEntrySize) : Load64(raw + kEntrySize);
}

// One 128-byte directory entry, decoded.
struct DirEntry {
  // Parse leaves this alone, so whoever reads the entry sets it.
  uint32_t id = kNoStream;  // where it was read from; not stored
  std::u16string name;      // without the terminating NUL
  uint8_t type = 0;         // 0 unused, 1 storage, 2 stream, 5 root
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
      // Stopping at 31 units leaves the last of the 32 name slots zero from the memset, which is
      // the terminating NUL.
      for (size_t i = 0; i < name.size() && i < 31; ++i) Store16(out + 2 * i, name[i]);
      // The stored length is in bytes and counts the NUL: a name of 4 units gives (4 + 1) * 2 =
      // 10.
      Store16(out + kEntryNameBytes, uint16_t((name.size() + 1) * 2));
    }
    out[kEntryType] = type;
    // A default entry is black, so without this case an unused one would carry a 1 here.
    out[kEntryColor] = type == 0 ? 0 : uint8_t(color);
    Store32(out + kEntryLeft, left);
    Store32(out + kEntryRight, right);
    Store32(out + kEntryChild, child);
    if (type == 0) return;  // unused: all zero but the links
    std::memcpy(out + kEntryClsid, clsid.data(), 16);
    Store32(out + kEntryStateBits, state_bits);
    Store64(out + kEntryCreated, ctime);
    Store64(out + kEntryModified, mtime);
    Store32(out + kEntryStart, start);
    Store64(out + kEntrySize, size);
  }

  // Decodes; the high half of the size of a version 3 file is junk from some writers and ignored.
  void Parse(const uint8_t in[kDirEntrySize], bool v3) {
    uint16_t name_bytes = Load16(in + kEntryNameBytes);
    // Undoes the length Serialize stores: 10 bytes give 10 / 2 - 1 = 4 units. Lengths 0 and 1 are
    // taken as an empty name, since the subtraction would otherwise go below zero and end up as 31
    // units. The cap keeps an oversized length from reading past the name field.
    size_t units = name_bytes >= 2 ? std::min<size_t>(name_bytes / 2 - 1, 31) : 0;
    name.resize(units);
    for (size_t i = 0; i < units; ++i) name[i] = char16_t(Load16(in + 2 * i));
    type = in[kEntryType];
    // Any nonzero byte counts as black, so a stored 7 is written back as 1.
    color = in[kEntryColor] == 0 ? Color::kRed : Color::kBlack;
    left = Load32(in + kEntryLeft);
    right = Load32(in + kEntryRight);
    child = Load32(in + kEntryChild);
    std::memcpy(clsid.data(), in + kEntryClsid, 16);
    state_bits = Load32(in + kEntryStateBits);
    ctime = Load64(in + kEntryCreated);
    mtime = Load64(in + kEntryModified);
    start = Load32(in + kEntryStart);
    size = EntryStreamSize(in, v3);
  }
};

}  // namespace cfb::internal
