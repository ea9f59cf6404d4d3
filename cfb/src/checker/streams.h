// The chains of the streams the tree walk reached: a small stream's in the mini stream, a large
// one's on the FAT, each claimed for its entry and long enough for its size.
#pragma once

#include <cstdint>

#include "checker/entries.h"
#include "checker/fat.h"
#include "checker/header.h"
#include "checker/mini.h"
#include "checker/reporter.h"

namespace cfb::checker {

// Returns how many sectors the FAT chains of the streams hold.
uint64_t CheckStreams(const Entries& entries, const Geometry& geo, FatTable* fat, MiniTable* mini, Reporter* out);

}  // namespace cfb::checker
