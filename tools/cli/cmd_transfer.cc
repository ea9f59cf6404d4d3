// export and import: every record of a data folder to a plain folder with a manifest, and back.
//
// Layout of an export folder:
//   manifest.json                 what follows, with every record's identifier, size and CRC-32
//   users/<entry>/<record>        one file per record: version, vcard or photo
//   groups/<entry>/<record>
// Entry names become folder names with '%', control characters and a leading '.' written as
// %XX; the manifest, not the folder names, is what import reads.
#include <cstdio>
#include <fstream>
#include <optional>

#include "cfb/name.h"
#include "commands.h"
#include "common.h"
#include "files.h"
#include "json.h"
#include "listing.h"
#include "progress.h"
#include "store.h"

namespace persist_cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifest = "manifest.json";
constexpr const char* kFormat = "persist-export";
constexpr uint64_t kFormatVersion = 1;

std::string FolderName(const std::string& entry) {
  std::string out;
  for (size_t i = 0; i < entry.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(entry[i]);
    if (c < 0x20 || c == 0x7F || c == '%' || c == '/' || (i == 0 && c == '.')) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void WriteRecordFile(const fs::path& path, const Bytes& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw CliError(kExitError, path.parent_path().string() + ": cannot make the folder: " + ec.message());
  WriteOutput(path.string(), bytes);
}

}  // namespace

int RunExport(const std::string& dir_arg, const std::string& out_arg) {
  const DataDir dir = ParseDataDir(dir_arg);
  std::error_code ec;
  if (!fs::is_directory(dir.absolute, ec)) throw CliError(kExitError, dir.shown + ": no such folder");
  const fs::path out(out_arg);
  if (fs::exists(out, ec) && !(fs::is_directory(out, ec) && fs::is_empty(out, ec))) {
    throw CliError(kExitError, out_arg + ": already exists and is not an empty folder; export writes "
                                         "only into a new or empty one");
  }

  struct Source {
    explicit Source(Kind k) : kind(k) {}
    Kind kind;
    bool present = false;
    FileListing listing;
  };
  std::vector<Source> sources;
  for (Kind kind : kKinds) {
    Source source(kind);
    if (cfb::Env::Default()->Exists(dir.File(kind).string())) {
      VetCompoundFile(dir.File(kind), dir.Shown(kind), Intent::kRead);
      source.present = true;
      source.listing = ListEntries(dir.File(kind).string(), dir.Shown(kind));
    }
    sources.push_back(std::move(source));
  }
  if (!sources[0].present && !sources[1].present) {
    throw CliError(kExitError, dir.shown + ": holds neither user.dat nor qun.dat");
  }
  const bool made = !fs::exists(out, ec);
  fs::create_directories(out, ec);
  if (ec) throw CliError(kExitError, out_arg + ": cannot make the folder: " + ec.message());
  // An export that fails leaves OUT as it found it: missing, or empty.
  struct Undo {
    fs::path out;
    bool made;
    bool done = false;
    ~Undo() {
      if (done) return;
      std::error_code ignored;
      if (made) {
        fs::remove_all(out, ignored);
        return;
      }
      for (const auto& child : fs::directory_iterator(out, ignored)) fs::remove_all(child.path(), ignored);
    }
  } undo{out, made};

  int code = kExitOk;
  Json manifest = Json::MakeObject();
  manifest.set("format", kFormat);
  manifest.set("format_version", kFormatVersion);
  manifest.set("source", dir.shown);
  std::string summary;
  for (const Source& source : sources) {
    const KindInfo& info = Info(source.kind);
    const std::string shown = dir.Shown(source.kind);
    if (!source.present) {
      manifest.set(info.plural, Json());
      continue;
    }
    Json entries = Json::MakeArray();
    uint64_t exported_entries = 0, records = 0;
    RecordStore store(dir, source.kind);
    Progress progress(std::string("export ") + info.plural, source.listing.entries.size());
    for (const EntryListing& e : source.listing.entries) {
      progress.Advance();
      if (!e.unreachable.empty()) {
        progress.Note("persist: " + shown + ": entry " + Quoted(e.id) + " not exported: " + e.unreachable);
        code = kExitFailed;
        continue;
      }
      for (const std::string& other : e.others) {
        progress.Note("persist: " + shown + ": entry " + Quoted(e.id) + ": " + Quoted(other) +
                      " is no record of the library; not exported");
      }
      Json recs = Json::MakeObject();
      bool failed = false;
      for (Record record : kRecords) {
        if (!e.sizes[static_cast<size_t>(record)]) continue;
        Bytes bytes;
        const int32_t r = store.Read(record, e.id, &bytes);
        if (r != 0) {
          ThrowIfBusy(dir.File(source.kind), shown, " (the library answered -1); export stopped");
          progress.Note("persist: " + shown + ": reading the " + RecordName(record) + " of " +
                        Quoted(e.id) + " failed (the library answered " + std::to_string(r) +
                        "); entry not exported");
          failed = true;
          break;
        }
        const std::string rel =
            std::string(info.plural) + "/" + FolderName(e.id) + "/" + RecordName(record);
        WriteRecordFile(out / rel, bytes);
        Json rec = Json::MakeObject();
        rec.set("file", rel);
        rec.set("size", static_cast<uint64_t>(bytes.size()));
        rec.set("crc32", Crc32Hex(bytes));
        recs.set(RecordName(record), std::move(rec));
      }
      if (failed) {
        code = kExitFailed;
        continue;
      }
      records += recs.members().size();
      Json entry = Json::MakeObject();
      entry.set("id", e.id);
      entry.set("records", std::move(recs));
      entries.push(std::move(entry));
      ++exported_entries;
    }
    manifest.set(info.plural, std::move(entries));
    summary += std::string(summary.empty() ? "" : ", ") + std::to_string(exported_entries) + " " +
               (exported_entries == 1 ? info.word : info.plural) + " (" +
               std::to_string(records) + (records == 1 ? " record)" : " records)");
  }
  // Written last: a folder without a manifest is an export that did not finish.
  WriteFileAtomically(out / kManifest, manifest.Dump());
  undo.done = true;
  std::printf("exported %s from %s to %s\n", summary.c_str(), dir.shown.c_str(), out_arg.c_str());
  return code;
}

namespace {

struct PlannedRecord {
  Record record;
  fs::path file;
  std::string file_shown;
  uint64_t size;
  std::string crc32;
};

struct PlannedEntry {
  std::string id;
  std::vector<PlannedRecord> records;
};

struct Plan {
  std::optional<std::vector<PlannedEntry>> kinds[2];  // by Kind; none: the file was not exported
  uint64_t records = 0;
};

[[noreturn]] void Bad(const std::string& manifest, const std::string& what) {
  throw CliError(kExitError, manifest + ": " + what);
}

// A manifest path: relative, inside the export folder.
bool SafeRelative(const std::string& rel) {
  const fs::path p(rel);
  if (rel.empty() || p.is_absolute() || p.has_root_name()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

// Reads a record file and checks it against the manifest.
Bytes LoadRecord(const PlannedRecord& r) {
  const Bytes bytes = ReadInput(r.file.string());
  if (bytes.size() != r.size) {
    throw CliError(kExitError, r.file_shown + ": holds " + std::to_string(bytes.size()) +
                                   " bytes, the manifest says " + std::to_string(r.size));
  }
  if (Crc32Hex(bytes) != r.crc32) {
    throw CliError(kExitError, r.file_shown + ": CRC-32 is " + Crc32Hex(bytes) +
                                   ", the manifest says " + r.crc32 + " (the file was changed)");
  }
  return bytes;
}

Plan ReadPlan(const fs::path& in, const std::string& in_shown) {
  const fs::path manifest_path = in / kManifest;
  const std::string shown = (fs::path(in_shown) / kManifest).string();
  std::error_code ec;
  if (!fs::exists(manifest_path, ec)) {
    throw CliError(kExitError, shown + ": no such file (is " + in_shown +
                                   " a folder made by 'persist export', and did it finish?)");
  }
  const Bytes text = ReadInput(manifest_path.string());
  Json doc;
  std::string error;
  if (!Json::Parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), &doc, &error)) {
    Bad(shown, "not valid JSON: " + error);
  }
  if (!doc.is_object()) Bad(shown, "not a JSON object");
  const Json* format = doc.find("format");
  const Json* version = doc.find("format_version");
  if (format == nullptr || !format->is_string() || format->as_string() != kFormat) {
    Bad(shown, "\"format\" is not \"persist-export\"");
  }
  if (version == nullptr || !version->is_number() || version->as_number() != kFormatVersion) {
    Bad(shown, "\"format_version\" is not 1 (made by another version of persist?)");
  }

  Plan plan;
  for (Kind kind : kKinds) {
    const KindInfo& info = Info(kind);
    const Json* list = doc.find(info.plural);
    if (list == nullptr || list->is_null()) continue;
    if (!list->is_array()) Bad(shown, std::string("\"") + info.plural + "\" is not an array");
    std::vector<PlannedEntry> entries;
    std::vector<std::u16string> seen;
    for (size_t i = 0; i < list->items().size(); ++i) {
      const Json& item = list->items()[i];
      const std::string where = std::string(info.plural) + "[" + std::to_string(i) + "]";
      const Json* id = item.find("id");
      const Json* records = item.find("records");
      if (id == nullptr || !id->is_string()) Bad(shown, where + ": no \"id\" string");
      if (records == nullptr || !records->is_object()) Bad(shown, where + ": no \"records\" object");
      PlannedEntry entry{id->as_string(), {}};
      const std::string entry_name = EntryNameOf(entry.id);
      const std::string problem = EntryNameProblem(entry_name);
      if (!problem.empty()) Bad(shown, where + ": " + problem);
      const std::u16string wide = Utf8ToUtf16(entry_name);
      for (const std::u16string& other : seen) {
        if (cfb::CompareNames(other, wide) == 0) {
          Bad(shown, where + ": entry " + Quoted(entry_name) + " is listed twice");
        }
      }
      seen.push_back(wide);
      for (const auto& [name, rec] : records->members()) {
        std::optional<Record> record;
        for (Record r : kRecords) {
          if (name == RecordName(r)) record = r;
        }
        if (!record) Bad(shown, where + ": unknown record " + Quoted(name));
        const Json* file = rec.find("file");
        const Json* size = rec.find("size");
        const Json* crc = rec.find("crc32");
        if (file == nullptr || !file->is_string() || !SafeRelative(file->as_string())) {
          Bad(shown, where + "." + name + ": \"file\" must be a path inside " + in_shown);
        }
        if (size == nullptr || !size->is_number()) Bad(shown, where + "." + name + ": no \"size\" number");
        if (crc == nullptr || !crc->is_string() || crc->as_string().size() != 8) {
          Bad(shown, where + "." + name + ": no \"crc32\" of 8 hex digits");
        }
        if (*record == Record::kVcard && size->as_number() != info.vcard_size) {
          Bad(shown, where + ".vcard: a " + std::string(info.word) + " vcard is " +
                         std::to_string(info.vcard_size) + " bytes, not " +
                         std::to_string(size->as_number()));
        }
        if (size->as_number() > UINT32_MAX) Bad(shown, where + "." + name + ": too large for a record");
        entry.records.push_back(PlannedRecord{*record, in / file->as_string(),
                                              (fs::path(in_shown) / file->as_string()).string(),
                                              size->as_number(), crc->as_string()});
      }
      plan.records += entry.records.size();
      entries.push_back(std::move(entry));
    }
    plan.kinds[static_cast<size_t>(kind)] = std::move(entries);
  }
  return plan;
}

}  // namespace

int RunImport(const std::string& in_arg, const std::string& dir_arg) {
  const DataDir dir = ParseDataDir(dir_arg);
  const Plan plan = ReadPlan(fs::path(in_arg), in_arg);
  {
    // Every record file is read and checked before anything is written.
    Progress progress("verify files", plan.records);
    for (const auto& entries : plan.kinds) {
      if (!entries) continue;
      for (const PlannedEntry& e : *entries) {
        for (const PlannedRecord& r : e.records) {
          LoadRecord(r);
          progress.Advance();
        }
      }
    }
  }
  std::error_code ec;
  fs::create_directories(dir.absolute, ec);
  if (ec || !fs::is_directory(dir.absolute)) {
    throw CliError(kExitError, dir.shown + ": cannot make the folder" + (ec ? ": " + ec.message() : ""));
  }
  for (Kind kind : kKinds) {
    if (plan.kinds[static_cast<size_t>(kind)]) VetCompoundFile(dir.File(kind), dir.Shown(kind), Intent::kWrite);
  }

  std::string summary;
  for (Kind kind : kKinds) {
    const auto& entries = plan.kinds[static_cast<size_t>(kind)];
    if (!entries) continue;
    const KindInfo& info = Info(kind);
    const std::string shown = dir.Shown(kind);
    uint64_t written = 0, imported_entries = 0;
    RecordStore store(dir, kind);  // creates the file when it is missing
    Progress progress(std::string("import ") + info.plural, entries->size());
    for (const PlannedEntry& e : *entries) {
      progress.Advance();
      if (e.records.empty()) {
        progress.Note("persist: " + shown + ": entry " + Quoted(e.id) +
                      " has no records in the export; the library cannot make an empty entry");
        continue;
      }
      for (const PlannedRecord& r : e.records) {
        const Bytes bytes = LoadRecord(r);
        if (store.Write(r.record, e.id, bytes) != 0) {
          ThrowIfBusy(dir.File(kind), shown, " (the library answered -1); import stopped after " +
                                                 std::to_string(written) + " records");
          throw CliError(kExitFailed, shown + ": writing the " + std::string(RecordName(r.record)) +
                                          " of " + Quoted(e.id) +
                                          " failed (the library answered -1); import stopped after " +
                                          std::to_string(written) + " records");
        }
        ++written;
      }
      ++imported_entries;
    }
    summary += std::string(summary.empty() ? "" : ", ") + std::to_string(imported_entries) + " " +
               (imported_entries == 1 ? info.word : info.plural) + " (" + std::to_string(written) +
               (written == 1 ? " record)" : " records)");
  }
  if (summary.empty()) summary = "nothing";
  std::printf("imported %s from %s into %s\n", summary.c_str(), in_arg.c_str(), dir.shown.c_str());
  return kExitOk;
}

}  // namespace persist_cli
