#include "checker/fat_leaks.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "checker/layout.h"
#include "checker/text.h"

namespace cfb::checker {
namespace {

// The sector that holds file offsets 0x7FFFFF00 to 0x7FFFFFFF, when the file reaches them.
uint64_t RangeLockSector(const Geometry& geo) {
  if (geo.file_size <= kRangeLockOffset) return UINT64_MAX;
  return (kRangeLockOffset >> geo.shift) - 1;
}

// The FAT's marks on sectors no chain reached, by kind.
struct Unreached {
  std::vector<uint32_t> leaked, fatsect, difsect, past_end;
  uint64_t free = 0;
};

Unreached Classify(const FatTable& fat, const Geometry& geo) {
  Unreached u;
  const std::vector<uint32_t>& entries = fat.entries();
  uint64_t covered = std::min<uint64_t>(geo.sectors, entries.size());
  for (uint32_t s = 0; s < covered; ++s) {
    if (fat.owners().Get(s) != kOwnerNone) continue;
    uint32_t v = entries[s];
    if (v == kFreeSect) {
      ++u.free;
    } else if (s == RangeLockSector(geo)) {
      continue;  // reported by CheckRangeLock
    } else if (v == kFatSect) {
      u.fatsect.push_back(s);
    } else if (v == kDifSect) {
      u.difsect.push_back(s);
    } else {
      u.leaked.push_back(s);
    }
  }
  for (uint64_t s = covered; s < entries.size(); ++s) {
    if (entries[s] != kFreeSect) u.past_end.push_back(static_cast<uint32_t>(s));
  }
  return u;
}

}  // namespace

void CheckFatLeaks(const FatTable& fat, const Geometry& geo, Reporter* out) {
  Unreached u = Classify(fat, geo);
  out->report().free_sectors = u.free;
  if (!u.leaked.empty()) {
    out->Problem("FAT: " + Subject("sector", u.leaked, "is", "are") + " allocated but on no chain");
  }
  out->report().stale_sectors = u.fatsect.size() + u.difsect.size();
  // Superseded copies of FAT and DIFAT sectors that a writer has not freed yet: no chain reaches
  // them and no reader looks at them, so they only hold space.
  if (!u.fatsect.empty()) {
    out->Warning("FAT: " + Subject("sector", u.fatsect, "is", "are") + " marked FATSECT but not listed in the DIFAT");
  }
  if (!u.difsect.empty()) {
    out->Warning("FAT: " + Subject("sector", u.difsect, "is", "are") + " marked DIFSECT but not on the DIFAT chain");
  }
  if (!u.past_end.empty()) {
    bool one = u.past_end.size() == 1;
    out->Warning("FAT: the " + std::string(one ? "entry" : "entries") + " of " + Subject("sector", u.past_end, "", "") +
                 ", past the end of the file, " + (one ? "is" : "are") + " not FREESECT");
  }
}

void CheckRangeLock(const FatTable& fat, const Geometry& geo, const StreamPaths& paths, Reporter* out) {
  uint64_t s = RangeLockSector(geo);
  if (s >= geo.sectors) return;
  uint32_t owner = fat.owners().Get(s);
  const std::vector<uint32_t>& entries = fat.entries();
  if (owner != kOwnerNone) {
    out->Problem(Format("FAT: the range-lock sector %llu is used by ", static_cast<unsigned long long>(s)) +
                 OwnerName(owner, paths));
  } else if (s < entries.size() && entries[s] != kFreeSect) {
    out->Problem(Format("FAT: the range-lock sector %llu is marked %s, must be FREESECT",
                        static_cast<unsigned long long>(s), SectorName(entries[s]).c_str()));
  }
}

}  // namespace cfb::checker
