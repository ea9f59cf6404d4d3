// Each directory entry on its own: its type, color, name and the fields its type must leave
// clear; the root entry's name and links. Counts the used entries, storages and streams into the
// report.
#pragma once

#include "checker/entries.h"
#include "checker/reporter.h"

namespace cfb::checker {

void CheckEntries(const Entries& entries, Reporter* out);

}  // namespace cfb::checker
