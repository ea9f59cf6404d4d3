// import: the records of an export folder written into a data folder through the library.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "commands.h"
#include "common.h"
#include "files.h"
#include "held_folder.h"
#include "import_plan.h"
#include "progress.h"
#include "store.h"
#include "transfer.h"
#include "write_cause.h"

namespace persist_cli {

namespace fs = std::filesystem;

namespace {

// Checks a record file against the manifest and returns its bytes (none when keep is false,
// for the check before anything is written). Reads at most the manifest's size, from a regular
// file inside the export folder in.
Bytes LoadRecord(int in, const PlannedRecord& r, bool keep) {
  uint64_t size = 0;
  const Fd fd = OpenRegularInside(in, r.file, r.file_shown, &size);
  if (size != r.size) {
    throw CliError(kExitError, r.file_shown + ": holds " + std::to_string(size) + " bytes, the manifest says " +
                                   std::to_string(r.size));
  }
  Bytes bytes;
  if (keep) bytes.reserve(static_cast<size_t>(size));
  uint32_t crc = 0;
  ReadPieces(fd.get(), size, r.file_shown, [&](const uint8_t* data, size_t n) {
    crc = Crc32(data, n, crc);
    if (keep) bytes.insert(bytes.end(), data, data + n);
  });
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", crc);
  if (hex != r.crc32) {
    throw CliError(kExitError,
                   r.file_shown + ": CRC-32 is " + hex + ", the manifest says " + r.crc32 + " (the file was changed)");
  }
  return bytes;
}

// IN itself may be a link; nothing inside it is followed.
Fd OpenExportFolder(const std::string& in_arg) {
  Fd in(::open(in_arg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!in) {
    if (errno == ENOENT) {
      throw CliError(kExitError, in_arg + ": no such folder (a folder made by 'persist export')");
    }
    throw CliError(kExitError, in_arg + ": cannot open the folder: " + std::strerror(errno));
  }
  return in;
}

// Every record file is read and checked before anything is written.
void VerifyFiles(int in, const Plan& plan) {
  Progress progress("verify files", plan.records);
  for (const auto& entries : plan.kinds) {
    if (!entries) continue;
    for (const PlannedEntry& e : *entries) {
      for (const PlannedRecord& r : e.records) {
        LoadRecord(in, r, false);
        progress.Advance();
      }
    }
  }
}

// Makes DIR when it is missing.
void MakeDataFolder(const DataDir& given) {
  std::error_code ec;
  fs::create_directories(given.absolute, ec);
  if (ec || !fs::is_directory(given.absolute)) {
    throw CliError(kExitError, given.shown + ": cannot make the folder" + (ec ? ": " + ec.message() : ""));
  }
}

// One kind's import as it goes; failed_* name the write the library refused.
struct KindImport {
  uint64_t written = 0;
  uint64_t imported_entries = 0;
  const PlannedEntry* failed_entry = nullptr;
  const PlannedRecord* failed_record = nullptr;
};

// Writes each entry's records until the library refuses one.
KindImport WriteEntries(int in, const HeldFolder& folder, Kind kind, const std::vector<PlannedEntry>& entries) {
  const DataDir& dir = folder.dir();
  const std::string shown = dir.Shown(kind);
  KindImport done;
  RecordStore store(dir, kind);  // creates the file when it is missing
  folder.CheckHeld(kind);
  Progress progress(std::string("import ") + Info(kind).plural, entries.size());
  for (const PlannedEntry& e : entries) {
    progress.Advance();
    if (e.records.empty()) {
      progress.Note("persist: " + shown + ": entry " + Quoted(e.id) +
                    " has no records in the export; the library cannot make an empty entry");
      continue;
    }
    for (const PlannedRecord& r : e.records) {
      const Bytes bytes = LoadRecord(in, r, true);
      if (store.Write(r.record, e.id, bytes) != 0) {
        done.failed_entry = &e;
        done.failed_record = &r;
        return done;
      }
      ++done.written;
    }
    ++done.imported_entries;
  }
  return done;
}

// Asked once the store is gone: until then it holds the file itself.
[[noreturn]] void ThrowWriteFailure(const DataDir& dir, Kind kind, const KindImport& done) {
  const std::string shown = dir.Shown(kind);
  const std::string stopped =
      "; import stopped after " + std::to_string(done.written) + (done.written == 1 ? " record" : " records");
  ThrowIfBusy(dir.File(kind), shown, " (the library answered -1)" + stopped);
  const std::string what = shown + ": writing the " + RecordName(done.failed_record->record) + " of " +
                           Quoted(done.failed_entry->id) + " failed";
  const std::string cause = WriteFailureCause(dir, kind, done.failed_record->size);
  if (!cause.empty()) throw CliError(kExitFailed, what + ": " + cause + " (the library answered -1)" + stopped);
  throw CliError(kExitFailed, what + " (the library answered -1)" + stopped);
}

}  // namespace

int RunImport(const std::string& in_arg, const std::string& dir_arg, bool allow_other_owner) {
  const DataDir given = ParseDataDir(dir_arg);
  const Fd in = OpenExportFolder(in_arg);
  const Plan plan = ReadPlan(in.get(), in_arg);
  VerifyFiles(in.get(), plan);
  MakeDataFolder(given);
  const HeldFolder folder(given, allow_other_owner);
  const DataDir& dir = folder.dir();
  for (Kind kind : kKinds) {
    if (!plan.kinds[static_cast<size_t>(kind)]) continue;
    folder.CheckFile(kind);
    VetCompoundFile(dir.File(kind), dir.Shown(kind), Intent::kWrite);
  }

  std::string summary;
  for (Kind kind : kKinds) {
    const auto& entries = plan.kinds[static_cast<size_t>(kind)];
    if (!entries) continue;
    const KindImport done = WriteEntries(in.get(), folder, kind, *entries);
    if (done.failed_record != nullptr) ThrowWriteFailure(dir, kind, done);
    summary += std::string(summary.empty() ? "" : ", ") + CountText(Info(kind), done.imported_entries, done.written);
  }
  if (summary.empty()) summary = "nothing";
  std::printf("imported %s from %s into %s\n", summary.c_str(), in_arg.c_str(), dir.shown.c_str());
  return kExitOk;
}

}  // namespace persist_cli
