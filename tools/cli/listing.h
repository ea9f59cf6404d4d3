// The entries of a "user.dat" or "qun.dat", found through the engine, read-only. The store
// interfaces have no way to list entries, so `ls` and `export` start here and then read the
// records through the library.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common.h"

namespace persist_cli {

struct EntryListing {
  std::u16string name;  // the element name
  std::string id;       // the same in UTF-8: what the tool hands the library
  // Why the library cannot reach this entry (a name with '@' or a lone surrogate), or empty.
  std::string unreachable;
  // Why the entry's storage cannot be read (the file is damaged there), or empty.
  std::string damaged;
  // The stored length of each record kind present, by Record.
  std::array<std::optional<uint64_t>, 3> sizes;
  // Elements of the entry that are no record ("notes", a child storage, ...).
  std::vector<std::string> others;
};

struct FileListing {
  std::vector<EntryListing> entries;     // the root's storages, in the format's name order
  std::vector<std::string> root_others;  // the root's other elements (streams)
};

// Lists the file at path (named shown in messages) read-only; throws a CliError when it cannot.
FileListing ListEntries(const std::string& path, const std::string& shown);

// Why a record read of the library failed, as far as the engine tells, asked once the store
// that failed has gone: kExitDamaged with the reason when the record cannot be read intact,
// kExitBusy when the file is open elsewhere, or kExitFailed and no reason.
struct ReadFailure {
  int code = kExitFailed;
  std::string why;
};
ReadFailure ExplainReadFailure(const std::string& path, const std::u16string& entry, Record record);

// The entry of that name (matched as the format matches names), or null.
const EntryListing* FindEntry(const FileListing& listing, const std::string& entry_name);

}  // namespace persist_cli
