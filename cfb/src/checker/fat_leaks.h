// What the FAT marks that no chain reached: leaked sectors, stale FAT and DIFAT copies, entries
// past the end of the file; and the range-lock sector, which nothing may use.
#pragma once

#include "checker/fat.h"
#include "checker/header.h"
#include "checker/owners.h"
#include "checker/reporter.h"

namespace cfb::checker {

// Once every chain is walked. Counts the free sectors and the stale ones into the report.
void CheckFatLeaks(const FatTable& fat, const Geometry& geo, Reporter* out);
void CheckRangeLock(const FatTable& fat, const Geometry& geo, const StreamPaths& paths, Reporter* out);

}  // namespace cfb::checker
