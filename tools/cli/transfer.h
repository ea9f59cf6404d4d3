// What export writes and import reads: the manifest's name and format, and the summary line.
#pragma once

#include <cstdint>
#include <string>

#include "common.h"

namespace persist_cli {

inline constexpr const char* kManifest = "manifest.json";
inline constexpr const char* kFormat = "persist-export";
inline constexpr uint64_t kFormatVersion = 1;

// "2 users (5 records)", one kind's part of the summary line.
inline std::string CountText(const KindInfo& info, uint64_t entries, uint64_t records) {
  return std::to_string(entries) + " " + (entries == 1 ? info.word : info.plural) + " (" + std::to_string(records) +
         (records == 1 ? " record)" : " records)");
}

}  // namespace persist_cli
