// What import will write: the export folder's manifest, read and checked in full before anything
// is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common.h"

namespace persist_cli {

struct PlannedRecord {
  Record record;
  std::string file;  // relative to the export folder
  std::string file_shown;
  uint64_t size;
  std::string crc32;
};

struct PlannedEntry {
  std::string id;
  std::vector<PlannedRecord> records;
};

struct Plan {
  std::optional<std::vector<PlannedEntry>> kinds[2];  // by Kind; none: the file was not exported
  uint64_t records = 0;
};

// Reads manifest.json inside the export folder in (shown as in_shown); throws on anything that
// is not a manifest of persist export.
Plan ReadPlan(int in, const std::string& in_shown);

}  // namespace persist_cli
