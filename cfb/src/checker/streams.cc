#include "checker/streams.h"

#include <string>

#include "checker/layout.h"
#include "checker/owners.h"
#include "checker/text.h"

namespace cfb::checker {
namespace {

// A chain of a stream of size bytes that ended soundly must hold the units the size needs.
// units names what the chain links ("sectors"), chain_name the chain ("chain").
void CheckLength(const std::string& what, uint64_t size, uint64_t needed, const Chain& chain, const char* units,
                 const char* chain_name, Reporter* out) {
  if (!chain.complete || chain.sectors.size() == needed) return;
  out->Problem(what + Format(": size %llu needs %llu %s, its %s holds %zu", static_cast<unsigned long long>(size),
                             static_cast<unsigned long long>(needed), units, chain_name, chain.sectors.size()));
}

}  // namespace

uint64_t CheckStreams(const Entries& entries, const Geometry& geo, FatTable* fat, MiniTable* mini, Reporter* out) {
  uint64_t data_sectors = 0;
  for (uint32_t i = 0; i < entries.count(); ++i) {
    if (!entries.reached(i) || entries.Type(i) != kTypeStream) continue;
    uint64_t size = entries.Size(i);
    if (size == 0) continue;
    std::string what = "stream '" + entries.Path(i) + "'";
    uint32_t owner = kOwnerFirstEntry + i;
    if (size < kMiniStreamCutoff) {
      Chain chain = mini->Walk(entries.Start(i), owner, what + " (in the mini stream)");
      CheckLength(what, size, (size + kMiniSectorSize - 1) / kMiniSectorSize, chain, "mini sectors", "mini chain", out);
    } else {
      Chain chain = fat->Walk(entries.Start(i), owner, what);
      data_sectors += chain.sectors.size();
      CheckLength(what, size, (size + geo.sector_size - 1) >> geo.shift, chain, "sectors", "chain", out);
    }
  }
  return data_sectors;
}

}  // namespace cfb::checker
