// The commit record: one sector that each commit writes at a free place and names in the header's
// transaction signature field (its sector id + 1; 0 means none), for the next commit, which may
// be another process's. Other readers ignore that field and never see the sector, which stays
// free in the FAT.
//
// Without a sync after the header write, the header before it may still be the one on disk for a
// while. So the units this commit freed stay unwritten until the next commit's sync has made this
// header durable; the record lists them, so that a new open knows them too. It also carries a
// sequence number that every commit increments, so that a file changed by another process is
// never taken for the one an earlier open saw, even when the header comes back byte for byte.
// The record is bound to its header by a hash of it: a record left by another commit does not
// count. A record that does not check out, or none, tells nothing: the next commit then syncs
// before its first write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "alloc/held_units.h"

namespace cfb::internal {

struct CommitRecord {
  uint64_t sequence = 0;
  // The freed units did not all fit in the sector: the next commit syncs before it writes.
  bool incomplete = false;
  HeldUnits sectors, minis;

  // Fills the sector out (sector_size bytes) for the header whose 512 bytes are given. Runs that
  // do not fit make the record incomplete.
  void Encode(const uint8_t* header, uint8_t* out, size_t sector_size) const;
  // Reads a record written for this header; false when the sector holds none. checked: these
  // very bytes were found sound with this very header before, so their hashes need no second look.
  bool Decode(const uint8_t* header, const uint8_t* in, size_t sector_size, bool checked = false);
};

}  // namespace cfb::internal
