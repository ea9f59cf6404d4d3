// Reading a damaged compound file as far as it is sound, for repair: the salvage reader.
//
// It reads the raw sectors itself and trusts nothing it has not checked: the header, the DIFAT
// and FAT sectors that can be found, the directory chain up to its first bad link (and the rest
// of it when exactly one unclaimed chain reads as directory entries), the mini FAT and the mini
// stream. A short last sector reads as zero-padded, as in the engine and the checker. Per-sector
// state covers only the sectors the FAT describes, never the file's length.
//
// The tree is walked from the root as far as its links hold. An entry that two storages link to
// goes to the one whose tree order its name fits; when both fit, it is lost as ambiguous rather
// than filed by guess. What no link reaches is filed into a storage only when that storage alone
// has a broken link and no entry is in doubt; storages no link reaches go to the root.
//
// A stream is kept when its name is sound and unique in its storage and its chain holds exactly
// its size and ends there. When two chains claim a unit, a chain whose links are sound wins over
// one whose links are not; of two sound ones, the chain that starts at the shared unit wins (the
// other reached it through a link), never the one first in the directory. Every entry not kept
// is an element with its reason. The engine is not involved, so its strictness stays as it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cfb/env.h"
#include "packer.h"

namespace persist_cli {

struct SalvagedElement {
  uint32_t entry = 0;  // its directory entry
  std::string path;    // "/contacts/a", as it is in the copy (or would have been)
  bool storage = false;
  bool unread = false;  // its directory sector cannot be found: only its number is known
  uint64_t size = 0;    // streams
  bool kept = false;
  std::string why;  // lost: the reason; kept: a note, or empty
};

struct Salvage {
  uint16_t major = 3;
  PackNode root;                          // what is kept; streams read from the file
  std::vector<SalvagedElement> elements;  // in directory order
  std::vector<std::string> notes;         // faults in the file's structures, and what they cost
  // False when part of the directory could not be found, so entries may be lost that no element
  // names (the notes say where).
  bool complete = true;
  // Anything dropped: an element lost, or part of the directory.
  bool Partial() const;
};

// Reads file (size bytes). Throws a CliError with kExitDamaged when not even the header can be
// used; anything else it finds goes to the result.
Salvage SalvageFile(cfb::File* file, const std::string& shown);

}  // namespace persist_cli
