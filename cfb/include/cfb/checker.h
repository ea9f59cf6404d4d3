// A read-only walk of a whole compound file that reports every inconsistency it finds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cfb/env.h"
#include "cfb/status.h"

namespace cfb {

struct CheckOptions {
  // Also require a valid red-black tree in every storage (files this engine wrote).
  bool require_red_black = true;
};

struct CheckReport {
  std::vector<std::string> problems;  // empty when the file is sound
  // Deviations that readers ignore, such as FAT entries past the end of the file that are not
  // marked free (some writers pad so), unused directory entries that are not zeroed, or reserved
  // header fields that are set; the engine writes them clean when it rewrites them.
  std::vector<std::string> warnings;
  // What the walk saw, for reports.
  uint16_t major_version = 0;
  uint32_t sector_size = 0;
  uint64_t sectors = 0;
  uint64_t fat_sectors = 0, difat_sectors = 0, directory_sectors = 0, minifat_sectors = 0;
  uint64_t data_sectors = 0, free_sectors = 0;
  // Sectors still marked as FAT or DIFAT sectors that hold neither: copies a writer superseded
  // and has not freed yet (a warning, not a fault).
  uint64_t stale_sectors = 0;
  uint64_t entries = 0, storages = 0, streams = 0;
  bool ok() const { return problems.empty(); }
};

// Reads the file through env (read-only, shared lock). A Status error means the file could not be
// read at all (missing, busy, I/O error); format faults go to report->problems.
Status CheckFile(Env* env, const std::string& path, const CheckOptions& options, CheckReport* report);
// The same on bytes in memory.
CheckReport CheckBytes(const uint8_t* data, size_t size, const CheckOptions& options);

}  // namespace cfb
