// Reading a damaged compound file as far as it is sound, for repair: the salvage reader.
//
// It reads the raw sectors itself and trusts nothing it has not checked: the header, the DIFAT
// and FAT sectors that can be found, the directory chain up to its first bad link, the mini FAT
// and the mini stream. The tree is walked from the root as far as its links hold; storages no
// link reaches are found by scanning the directory and put in the root. A stream is kept when
// its name is sound and unique in its storage and its chain holds its whole size in sectors no
// earlier claim (the file's structures, or a stream before it in the directory) owns; the engine
// is not involved, so its strictness stays as it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cfb/env.h"
#include "packer.h"

namespace persist_cli {

struct SalvagedElement {
  uint32_t entry = 0;      // its directory entry
  std::string path;        // "/contacts/a", as it is in the copy (or would have been)
  bool storage = false;
  uint64_t size = 0;       // streams
  bool kept = false;
  std::string why;         // lost: the reason; kept: a note, or empty
};

struct Salvage {
  uint16_t major = 3;
  PackNode root;                           // what is kept; streams read from the file
  std::vector<SalvagedElement> elements;   // in directory order
  std::vector<std::string> notes;          // faults in the file's structures, and what they cost
};

// Reads file (size bytes). Throws a CliError with kExitDamaged when not even the header can be
// used; anything else it finds goes to the result.
Salvage SalvageFile(cfb::File* file, const std::string& shown);

}  // namespace persist_cli
