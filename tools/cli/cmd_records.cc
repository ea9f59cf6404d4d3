// get, put and rm: one library call each, its result turned into a message and an exit code.
#include <unistd.h>

#include <cstdio>
#include <limits>

#include "commands.h"
#include "common.h"
#include "files.h"
#include "held_folder.h"
#include "listing.h"
#include "store.h"
#include "write_cause.h"

namespace persist_cli {

namespace fs = std::filesystem;

namespace {

std::string Of(Record record, const std::string& id) {
  return std::string("the ") + RecordName(record) + " of " + Quoted(id);
}

// The error for a -1 from the library, explained as far as the file tells (read after the store
// is gone, so that the file is free again). record is null for rm.
CliError Failure(const DataDir& dir, Kind kind, const std::string& id, const Record* record, bool writing,
                 uint64_t size = 0) {
  const std::string shown = dir.Shown(kind);
  const std::string entry = EntryNameOf(id);
  const std::string suffix = " (the library answered -1)";
  const std::string problem = EntryNameProblem(entry);
  if (!problem.empty()) return CliError(kExitFailed, shown + ": " + problem + suffix);
  const std::string what = record == nullptr ? "removing entry " + Quoted(entry)
                           : writing         ? "writing " + Of(*record, id)
                                             : "reading " + Of(*record, id);
  if (writing || record == nullptr) {
    const std::string cause = WriteFailureCause(dir, kind, size);
    if (!cause.empty()) return CliError(kExitFailed, shown + ": " + what + " failed: " + cause + suffix);
  }
  if (writing && !cfb::Env::Default()->Exists(dir.File(kind).string())) {
    return CliError(kExitFailed, shown +
                                     ": the library could not create the file (may the folder "
                                     "be written?)" +
                                     suffix);
  }
  FileListing listing;
  try {
    ThrowIfBusy(dir.File(kind), shown, "");
    listing = ListEntries(dir.File(kind).string(), shown);
  } catch (const CliError& e) {
    // The file went busy or bad after the checks: say that instead.
    return CliError(e.code(), std::string(e.what()) + suffix);
  }
  const EntryListing* found = FindEntry(listing, entry);
  if (found != nullptr && !found->damaged.empty()) {
    return CliError(kExitDamaged, shown + ": entry " + Quoted(entry) + " is damaged: " + found->damaged + suffix);
  }
  if (!writing) {
    if (found == nullptr) return CliError(kExitFailed, shown + ": no entry " + Quoted(entry) + suffix);
    if (record != nullptr && !found->sizes[static_cast<size_t>(*record)]) {
      return CliError(kExitFailed,
                      shown + ": entry " + Quoted(entry) + " has no " + RecordName(*record) + " record" + suffix);
    }
  }
  if (!writing && record != nullptr && found != nullptr) {
    const ReadFailure why = ExplainReadFailure(dir.File(kind).string(), found->name, *record);
    if (!why.why.empty()) {
      return CliError(why.code, shown + ": reading " + Of(*record, id) + " failed: " + why.why + suffix);
    }
  }
  return CliError(kExitFailed, shown + ": " + what + " failed" + suffix);
}

}  // namespace

int RunGet(const std::string& dir_arg, const std::string& kind_word, const std::string& id,
           const std::string& record_word, const std::string& output) {
  const DataDir dir = ParseDataDir(dir_arg);
  const Kind kind = KindFromWord(kind_word);
  const Record record = RecordFromWord(record_word);
  const std::string shown = dir.Shown(kind);
  VetCompoundFile(dir.File(kind), shown, Intent::kRead);

  Bytes bytes;
  int32_t result = 0;
  {
    RecordStore store(dir, kind);
    result = store.Read(record, id, &bytes);
  }
  if (result == -2) {
    std::string stored;
    try {
      const FileListing listing = ListEntries(dir.File(kind).string(), shown);
      const EntryListing* entry = FindEntry(listing, EntryNameOf(id));
      if (entry != nullptr && entry->sizes[static_cast<size_t>(record)]) {
        stored = " (" + std::to_string(*entry->sizes[static_cast<size_t>(record)]) + " bytes)";
      }
    } catch (const CliError&) {
    }
    // A vcard has the interface's fixed length; a version or photo is read at any length the
    // library's 32-bit size can name.
    const std::string limit =
        record == Record::kVcard
            ? "the " + std::to_string(Info(kind).vcard_size) + " bytes of a " + Info(kind).word + " vcard"
            : "the 4294967295 bytes a " + std::string(RecordName(record)) + " can have through the library";
    throw CliError(kExitTooLong, shown + ": " + Of(record, id) + " is stored longer" + stored + " than " + limit +
                                     ", so the library cannot read it (it answered -2)");
  }
  if (result != 0) throw Failure(dir, kind, id, &record, false);

  if (output == "-" && ::isatty(STDOUT_FILENO) == 1 && !IsPrintableText(bytes)) {
    throw CliError(kExitError, Of(record, id) + " is " + SizeText(bytes.size()) +
                                   " of binary data; not writing it to a terminal "
                                   "(use -o FILE, or redirect the output)");
  }
  WriteOutput(output, bytes);
  return kExitOk;
}

int RunPut(const std::string& dir_arg, const std::string& kind_word, const std::string& id,
           const std::string& record_word, const std::string& input, bool pad, bool allow_other_owner) {
  const DataDir given = ParseDataDir(dir_arg);
  const Kind kind = KindFromWord(kind_word);
  const Record record = RecordFromWord(record_word);
  const std::string shown = given.Shown(kind);
  const std::string source = input == "-" ? "standard input" : input;

  // A vcard has a fixed length; any other record what the library's 32-bit size can name.
  const bool vcard = record == Record::kVcard;
  const uint64_t limit = vcard ? Info(kind).vcard_size : std::numeric_limits<uint32_t>::max();
  Bytes data = ReadInput(input, limit,
                         vcard ? "the " + std::to_string(limit) + " bytes of a " + Info(kind).word + " vcard"
                               : "a record can hold (4 GiB - 1 byte)");
  if (record == Record::kVcard && data.size() != Info(kind).vcard_size) {
    const uint32_t need = Info(kind).vcard_size;
    if (!pad || data.size() > need) {
      throw CliError(kExitError, source + ": a " + std::string(Info(kind).word) + " vcard is exactly " +
                                     std::to_string(need) + " bytes, this is " + std::to_string(data.size()) +
                                     (data.size() < need ? " (--pad fills it up with zeros)" : ""));
    }
    data.resize(need, 0);
  }
  if (data.size() > std::numeric_limits<uint32_t>::max()) {
    throw CliError(kExitError,
                   source + ": " + SizeText(data.size()) + " is more than a record can hold (4 GiB - 1 byte)");
  }
  std::error_code ec;
  if (!fs::is_directory(given.absolute, ec)) {
    throw CliError(kExitError, given.shown + ": no such folder (the library makes files, not folders)");
  }
  const HeldFolder folder(given, allow_other_owner);
  const DataDir& dir = folder.dir();
  folder.CheckFile(kind);
  VetCompoundFile(dir.File(kind), shown, Intent::kWrite);

  int32_t result = 0;
  {
    RecordStore store(dir, kind);
    folder.CheckHeld(kind);
    result = store.Write(record, id, data);
  }
  if (result != 0) throw Failure(dir, kind, id, &record, true, data.size());
  std::printf("%s: wrote %s (%s)\n", shown.c_str(), Of(record, id).c_str(), SizeText(data.size()).c_str());
  return kExitOk;
}

int RunRemove(const std::string& dir_arg, const std::string& kind_word, const std::string& id, bool allow_other_owner) {
  const DataDir given = ParseDataDir(dir_arg);
  const Kind kind = KindFromWord(kind_word);
  const std::string shown = given.Shown(kind);
  const HeldFolder folder(given, allow_other_owner);
  const DataDir& dir = folder.dir();
  folder.CheckFile(kind);
  if (!VetCompoundFile(dir.File(kind), shown, Intent::kWrite)) {
    throw CliError(kExitError, shown + ": no such file");
  }
  int32_t result = 0;
  {
    RecordStore store(dir, kind);
    folder.CheckHeld(kind);
    result = store.Remove(id);
  }
  if (result != 0) throw Failure(dir, kind, id, nullptr, false);
  std::printf("%s: removed entry %s with all its records\n", shown.c_str(), Quoted(EntryNameOf(id)).c_str());
  return kExitOk;
}

}  // namespace persist_cli
