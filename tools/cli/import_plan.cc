#include "import_plan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <unordered_set>

#include "cfb/name.h"
#include "files.h"
#include "json.h"
#include "transfer.h"

namespace persist_cli {

namespace fs = std::filesystem;

namespace {

// Far more than a manifest of a million entries takes.
constexpr uint64_t kMaxManifest = uint64_t{1} << 30;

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

// The name as the format compares names: two names with the same key are one element.
std::u16string NameKey(std::u16string name) {
  for (char16_t& unit : name) unit = cfb::UpperCaseUnit(unit);
  return name;
}

// The manifest's text, from a regular file inside in, no larger than any manifest export writes.
std::string ReadManifestText(int in, const std::string& in_shown, const std::string& shown) {
  struct stat st {};
  if (::fstatat(in, kManifest, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    throw CliError(kExitError, shown + ": no such file (is " + in_shown +
                                   " a folder made by 'persist export', and did it finish?)");
  }
  uint64_t length = 0;
  const Fd manifest = OpenRegularInside(in, kManifest, shown, &length);
  if (length > kMaxManifest) {
    throw CliError(kExitError, shown + ": " + SizeText(length) + " is more than a manifest of persist export holds");
  }
  std::string text;
  text.reserve(static_cast<size_t>(length));
  ReadPieces(manifest.get(), length, shown,
             [&](const uint8_t* data, size_t n) { text.append(reinterpret_cast<const char*>(data), n); });
  return text;
}

Json ParseManifest(const std::string& text, const std::string& shown) {
  Json doc;
  std::string error;
  if (!Json::Parse(text, &doc, &error)) {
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
  return doc;
}

// Where a fault is: the manifest file, the export folder and the entry ("users[3]").
struct Place {
  const std::string& shown;
  const std::string& in_shown;
  const std::string& where;
};

std::optional<Record> RecordNamed(const std::string& name) {
  std::optional<Record> record;
  for (Record r : kRecords) {
    if (name == RecordName(r)) record = r;
  }
  return record;
}

// One member of an entry's "records": a known record, once, with a file inside the export
// folder, a size a record may have and a CRC-32.
PlannedRecord ReadRecord(const Place& at, const KindInfo& info, const std::string& name, const Json& rec,
                         const std::vector<PlannedRecord>& earlier_records) {
  const std::string& shown = at.shown;
  const std::string& where = at.where;
  const std::optional<Record> record = RecordNamed(name);
  if (!record) Bad(shown, where + ": unknown record " + Quoted(name));
  const Json* file = rec.find("file");
  const Json* size = rec.find("size");
  const Json* crc = rec.find("crc32");
  if (file == nullptr || !file->is_string() || !SafeRelative(file->as_string())) {
    Bad(shown, where + "." + name + ": \"file\" must be a path inside " + at.in_shown);
  }
  if (size == nullptr || !size->is_number()) Bad(shown, where + "." + name + ": no \"size\" number");
  if (crc == nullptr || !crc->is_string() || crc->as_string().size() != 8) {
    Bad(shown, where + "." + name + ": no \"crc32\" of 8 hex digits");
  }
  if (*record == Record::kVcard && size->as_number() != info.vcard_size) {
    Bad(shown, where + ".vcard: a " + std::string(info.word) + " vcard is " + std::to_string(info.vcard_size) +
                   " bytes, not " + std::to_string(size->as_number()));
  }
  if (size->as_number() > UINT32_MAX) Bad(shown, where + "." + name + ": too large for a record");
  for (const PlannedRecord& earlier : earlier_records) {
    if (earlier.record == *record) Bad(shown, where + ": record " + Quoted(name) + " is listed twice");
  }
  return PlannedRecord{*record, file->as_string(), (fs::path(at.in_shown) / file->as_string()).string(),
                       size->as_number(), crc->as_string()};
}

// One item of a kind's list: an identifier the library can take, naming an entry not listed
// before (seen holds the name keys so far), and its records.
PlannedEntry ReadEntry(const Place& at, const KindInfo& info, const Json& item,
                       std::unordered_set<std::u16string>* seen) {
  const std::string& shown = at.shown;
  const std::string& where = at.where;
  const Json* id = item.find("id");
  const Json* records = item.find("records");
  if (id == nullptr || !id->is_string()) Bad(shown, where + ": no \"id\" string");
  if (records == nullptr || !records->is_object()) Bad(shown, where + ": no \"records\" object");
  PlannedEntry entry{id->as_string(), {}};
  // The library takes identifiers as C strings: one with a NUL would name another entry.
  if (entry.id.find('\0') != std::string::npos) {
    Bad(shown, where + ": the identifier " + Quoted(entry.id) + " holds a NUL character");
  }
  const std::string entry_name = EntryNameOf(entry.id);
  const std::string problem = EntryNameProblem(entry_name);
  if (!problem.empty()) Bad(shown, where + ": " + problem);
  if (!seen->insert(NameKey(Utf8ToUtf16(entry_name))).second) {
    Bad(shown, where + ": entry " + Quoted(entry_name) + " is listed twice");
  }
  for (const auto& [name, rec] : records->members()) {
    entry.records.push_back(ReadRecord(at, info, name, rec, entry.records));
  }
  return entry;
}

// One kind's list, or none when the manifest has it missing or null (the file was not exported).
std::optional<std::vector<PlannedEntry>> ReadKind(const Json& doc, const KindInfo& info, const std::string& shown,
                                                  const std::string& in_shown, uint64_t* records) {
  const Json* list = doc.find(info.plural);
  if (list == nullptr || list->is_null()) return std::nullopt;
  if (!list->is_array()) Bad(shown, std::string("\"") + info.plural + "\" is not an array");
  std::vector<PlannedEntry> entries;
  std::unordered_set<std::u16string> seen;
  for (size_t i = 0; i < list->items().size(); ++i) {
    const std::string where = std::string(info.plural) + "[" + std::to_string(i) + "]";
    PlannedEntry entry = ReadEntry(Place{shown, in_shown, where}, info, list->items()[i], &seen);
    *records += entry.records.size();
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

Plan ReadPlan(int in, const std::string& in_shown) {
  const std::string shown = (fs::path(in_shown) / kManifest).string();
  const Json doc = ParseManifest(ReadManifestText(in, in_shown, shown), shown);
  Plan plan;
  for (Kind kind : kKinds) {
    plan.kinds[static_cast<size_t>(kind)] = ReadKind(doc, Info(kind), shown, in_shown, &plan.records);
  }
  return plan;
}

}  // namespace persist_cli
