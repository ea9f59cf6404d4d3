// What the syncs of a MemEnv write log must push to the disk: the distinct 4 KiB pages written
// since the sync before (a sync's cost grows with them), and the write calls.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "cfb/testing/mem_env.h"

namespace cfb::testing_support {

struct SyncPages {
  uint64_t pages = 0;   // summed over the syncs; writes after the last one count for the next
  uint64_t writes = 0;  // write calls
  uint64_t syncs = 0;
};

inline SyncPages CountSyncPages(const std::vector<MemEnv::LogEntry>& log) {
  constexpr uint64_t kPage = 4096;
  SyncPages count;
  std::set<uint64_t> pages_since_sync;
  for (const MemEnv::LogEntry& e : log) {
    if (e.kind == MemEnv::LogEntry::Kind::kSync) {
      ++count.syncs;
      count.pages += pages_since_sync.size();
      pages_since_sync.clear();
    } else if (e.kind == MemEnv::LogEntry::Kind::kWrite && !e.data.empty()) {
      ++count.writes;
      for (uint64_t p = e.offset / kPage; p <= (e.offset + e.data.size() - 1) / kPage; ++p) pages_since_sync.insert(p);
    }
  }
  count.pages += pages_since_sync.size();
  return count;
}

}  // namespace cfb::testing_support
