// The header and the geometry it gives: sector size, how many sectors the file holds, where the
// DIFAT, the directory and the mini FAT start and how long the header says they are.
#pragma once

#include <cstdint>
#include <vector>

#include "checker/layout.h"
#include "checker/reporter.h"
#include "checker/source.h"

namespace cfb::checker {

struct Geometry {
  uint64_t file_size = 0;
  uint16_t major = 0;
  uint32_t shift = 9, sector_size = 512, per_sector = 128;  // per_sector: 32-bit entries in a sector
  uint64_t sectors = 0;                                     // sectors whose first byte lies in the file
  uint32_t dir_count = 0, fat_count = 0, dir_start = kEndOfChain, minifat_start = kEndOfChain;
  uint32_t minifat_count = 0, difat_start = kEndOfChain, difat_count = 0;
  std::vector<uint32_t> header_difat;  // the header's own DIFAT entries
};

// Reads and checks the header into geo; false when the file cannot be walked any further (no
// header, no signature, an unknown sector size, a read error).
bool CheckHeader(Source* src, Reporter* out, Geometry* geo);

// Reads sector id whole (zeros past the end of the file); false on a read error.
bool ReadSector(Source* src, const Geometry& geo, uint32_t id, uint8_t* buf);

}  // namespace cfb::checker
