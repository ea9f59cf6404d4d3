/*
 * Turns the first 512 bytes of the file into the Geometry that later walks depend on, reporting
 * deviations on the way. CheckHeader runs its steps in a fixed order: the version check gives the
 * sector size, which testing the rest of the header sector and counting sectors both need, and the
 * claimed counts are then held against that count. A file under 512 bytes, a missing signature, an
 * unknown sector shift or a read error ends the work; other findings are reported and the checks
 * go on.
 */
#include "checker/header.h"

#include <algorithm>
#include <cstring>

#include "checker/text.h"

namespace cfb::checker {
namespace {

using Bytes = uint8_t[kHeaderSize];

// The 512 header bytes, when the file holds them and they begin with the signature.
bool ReadHeaderBytes(Source* src, Reporter* out, Bytes h) {
  uint64_t size = src->size();
  // Read fills bytes past the end with zeros and still succeeds, so a short file has to be caught
  // by its size.
  if (size < kHeaderSize) {
    out->Problem(Format("header: the file holds %llu bytes, fewer than the 512-byte header",
                        static_cast<unsigned long long>(size)));
    return false;
  }
  if (!src->Read(0, h, kHeaderSize)) return false;
  if (memcmp(h, kSignature, sizeof kSignature) != 0) {
    out->Problem("header: no compound-file signature at offset 0");
    return false;
  }
  return true;
}

// The major version and the sector shift; false when the shift gives no known sector size.
bool CheckVersion(const Bytes h, Reporter* out, Geometry* geo) {
  uint16_t major = Le16(h + 26);
  geo->major = major;
  out->report().major_version = major;
  uint16_t shift = Le16(h + 30);
  if (major != 3 && major != 4) out->Problem(Format("header: major version is %u, must be 3 or 4", major));
  // The shift, not the version, decides whether the walk can go on: an odd major version is
  // reported above and tolerated.
  if (shift != 9 && shift != 12) {
    out->Problem(Format("header: sector shift is %u, must be 9 (version 3) or 12 (version 4)", shift));
    return false;
  }
  // A mismatch is reported and the stored shift still wins, so a version 3 header with shift 12 is
  // walked with 4096-byte sectors of 1024 entries.
  if ((major == 3 && shift != 9) || (major == 4 && shift != 12)) {
    out->Problem(Format("header: sector shift %u does not match major version %u (needs %u)", shift, major,
                        major == 3 ? 9 : 12));
  }
  geo->shift = shift;
  geo->sector_size = 1u << shift;
  geo->per_sector = geo->sector_size / 4;
  out->report().sector_size = geo->sector_size;
  return true;
}

// The fields every file holds at one value.
void CheckFixedFields(const Bytes h, Reporter* out) {
  if (Le16(h + 28) != 0xFFFE) out->Problem(Format("header: byte order mark is 0x%04X, must be 0xFFFE", Le16(h + 28)));
  if (Le16(h + 32) != 6) out->Problem(Format("header: mini sector shift is %u, must be 6", Le16(h + 32)));
  if (std::any_of(h + 34, h + 40, [](uint8_t b) { return b != 0; })) {
    out->Warning("header: reserved bytes at offset 34 are not zero");
  }
  // CheckStreams compares sizes with kMiniStreamCutoff itself, so another value here is reported
  // but does not change which chain a stream is walked on.
  if (Le32(h + 56) != kMiniStreamCutoff) {
    out->Problem(Format("header: mini stream cutoff is %u, must be 4096", Le32(h + 56)));
  }
}

void ReadFields(const Bytes h, Geometry* geo) {
  geo->dir_count = Le32(h + 40);
  geo->fat_count = Le32(h + 44);
  geo->dir_start = Le32(h + 48);
  geo->minifat_start = Le32(h + 60);
  geo->minifat_count = Le32(h + 64);
  geo->difat_start = Le32(h + 68);
  geo->difat_count = Le32(h + 72);
  // The 109 entries run from offset 76 to the header's last byte: 76 + 4 * 109 = 512. They are
  // appended, so geo must arrive with an empty list.
  for (size_t i = 0; i < kHeaderDifatEntries; ++i) geo->header_difat.push_back(Le32(h + 76 + 4 * i));
}

// A version 4 header sector is zero past the 512-byte header. False on a read error.
bool CheckHeaderSector(Source* src, Reporter* out, const Geometry& geo) {
  // With 512-byte sectors the header fills its sector and nothing is left to test; a file shorter
  // than one sector is reported by CountSectors instead.
  if (geo.sector_size <= kHeaderSize || geo.file_size < geo.sector_size) return true;
  std::vector<uint8_t> rest(geo.sector_size - kHeaderSize);
  if (!src->Read(kHeaderSize, rest.data(), rest.size())) return false;
  if (std::any_of(rest.begin(), rest.end(), [](uint8_t b) { return b != 0; })) {
    out->Warning("header: the header sector is not zero past byte 512");
  }
  return true;
}

// Sectors whose first byte lies in the file; a short last one still counts.
void CountSectors(Reporter* out, Geometry* geo) {
  uint64_t size = geo->file_size;
  uint32_t sector_size = geo->sector_size;
  // The header takes the first sector-sized block and the rest is rounded up: 1300 bytes at 512
  // leave 788, and (788 + 511) >> 9 gives 2 sectors. The test for small sizes keeps the unsigned
  // subtraction from wrapping.
  geo->sectors = size <= sector_size ? 0 : (size - sector_size + sector_size - 1) >> geo->shift;
  // Ids end at kMaxRegSect, so capping the count at one more keeps each counted sector's id a
  // regular 32-bit one.
  geo->sectors = std::min<uint64_t>(geo->sectors, uint64_t{kMaxRegSect} + 1);
  out->report().sectors = geo->sectors;
  if (size < sector_size) {
    out->Problem(Format("header: the file holds %llu bytes, less than one %u-byte sector",
                        static_cast<unsigned long long>(size), sector_size));
  } else if (size % sector_size != 0) {
    out->Warning(Format("file: size %llu is not a whole number of sectors: the last sector lacks %llu bytes",
                        static_cast<unsigned long long>(size),
                        static_cast<unsigned long long>(sector_size - size % sector_size)));
  }
  if (geo->major == 3 && size > kVersion3MaxSize) {
    out->Problem(Format("file: a version 3 file may hold at most 2 GB, this one holds %llu bytes",
                        static_cast<unsigned long long>(size)));
  }
}

// The header's counts of FAT, DIFAT, mini FAT and directory sectors against the file's size.
void CheckCounts(Reporter* out, const Geometry& geo) {
  unsigned long long sectors = geo.sectors;
  if (geo.major == 3 && geo.dir_count != 0) {
    out->Warning(Format("header: number of directory sectors is %u, must be 0 in version 3", geo.dir_count));
  }
  if (geo.fat_count > geo.sectors) {
    out->Problem(Format("header: %u FAT sectors claimed, the file holds only %llu sectors", geo.fat_count, sectors));
  }
  // Sectors past the FAT's reach at the end of the file are free space: an interrupted commit
  // leaves them behind, and readers treat them as unallocated.
  uint64_t difat_needed = geo.fat_count <= kHeaderDifatEntries
                              ? 0
                              : (geo.fat_count - kHeaderDifatEntries + geo.per_sector - 2) / (geo.per_sector - 1);
  // The header lists 109 FAT sectors, and each DIFAT sector lists per_sector - 1 more because one
  // slot links to the next. With 128 entries, 236 FAT sectors need (127 + 126) / 127 = 1 DIFAT
  // sector, and 237 need 2.
  if (geo.difat_count != difat_needed) {
    out->Problem(Format("header: %u DIFAT sectors claimed, %u FAT sectors need %llu", geo.difat_count, geo.fat_count,
                        static_cast<unsigned long long>(difat_needed)));
  }
  if (geo.minifat_count > geo.sectors) {
    out->Problem(
        Format("header: %u mini FAT sectors claimed, the file holds only %llu sectors", geo.minifat_count, sectors));
  }
  if (geo.dir_count > geo.sectors) {
    out->Warning(
        Format("header: %u directory sectors claimed, the file holds only %llu sectors", geo.dir_count, sectors));
  }
}

}  // namespace

bool CheckHeader(Source* src, Reporter* out, Geometry* geo) {
  geo->file_size = src->size();
  Bytes h;
  if (!ReadHeaderBytes(src, out, h) || !CheckVersion(h, out, geo)) return false;
  CheckFixedFields(h, out);
  ReadFields(h, geo);
  if (!CheckHeaderSector(src, out, *geo)) return false;
  CountSectors(out, geo);
  CheckCounts(out, *geo);
  return true;
}

// Sector 0 starts one sector into the file, after the header: with shift 9, id 3 lies at 4 << 9 =
// 2048. Widening before the addition keeps the largest ids from wrapping round to the header. The
// id is not range-checked, and buf must have room for sector_size bytes.
bool ReadSector(Source* src, const Geometry& geo, uint32_t id, uint8_t* buf) {
  return src->Read((static_cast<uint64_t>(id) + 1) << geo.shift, buf, geo.sector_size);
}

}  // namespace cfb::checker
