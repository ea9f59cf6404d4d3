// export and import: every record of a data folder to a plain folder with a manifest, and back.
//
// Layout of an export folder:
//   manifest.json                 what follows, with every record's identifier, size and CRC-32
//   users/<entry>/<record>        one file per record: version, vcard or photo
//   groups/<entry>/<record>
// Entry names become folder names with '%', control characters and a leading '.' written as
// %XX; the manifest, not the folder names, is what import reads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "cfb/name.h"
#include "commands.h"
#include "common.h"
#include "files.h"
#include "held_folder.h"
#include "json.h"
#include "listing.h"
#include "progress.h"
#include "store.h"
#include "write_cause.h"

namespace persist_cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifest = "manifest.json";
constexpr const char* kFormat = "persist-export";
constexpr uint64_t kFormatVersion = 1;
// Far more than a manifest of a million entries takes.
constexpr uint64_t kMaxManifest = uint64_t{1} << 30;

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

// The export folder, held open: every folder and file below it is made relative to it, new
// (O_EXCL), and never through a symbolic link, so that whoever else can reach the path cannot
// redirect a write.
class OutFolder {
 public:
  // Makes OUT (and its missing parents), or takes an existing empty folder that belongs to the
  // user running the export and that no one else may write to.
  explicit OutFolder(const std::string& out_arg) : shown_(out_arg) {
    const fs::path out(out_arg);
    std::error_code ec;
    if (out.has_parent_path() && !fs::exists(out.parent_path(), ec)) {
      fs::create_directories(out.parent_path(), ec);
      if (ec) {
        throw CliError(kExitError, out.parent_path().string() + ": cannot make the folder: " + ec.message());
      }
    }
    if (::mkdir(out_arg.c_str(), 0755) == 0) {
      made_ = true;
    } else if (errno != EEXIST) {
      throw CliError(kExitError, out_arg + ": cannot make the folder: " + std::strerror(errno));
    }
    fd_ = Fd(::open(out_arg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_) {
      const int e = errno;
      done_ = true;
      if (e == ELOOP) throw CliError(kExitError, out_arg + ": is a symbolic link; " + kWhere);
      if (e == ENOTDIR) throw CliError(kExitError, out_arg + ": already exists and is not an empty folder; " + kWhere);
      throw CliError(kExitError, out_arg + ": cannot open the folder: " + std::strerror(e));
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) Refuse(out_arg + ": " + std::strerror(errno));
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    if (st.st_uid != ::geteuid()) {
      Refuse(out_arg + ": belongs to another user (uid " + std::to_string(st.st_uid) + "); " + kWhere);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      Refuse(out_arg + ": others may write to it (mode " + mode + "); " + kWhere);
    }
    if (!made_ && !IsEmpty()) Refuse(out_arg + ": already exists and is not an empty folder; " + kWhere);
  }
  OutFolder(const OutFolder&) = delete;
  OutFolder& operator=(const OutFolder&) = delete;

  // An export that fails leaves OUT as it found it: missing, or empty.
  ~OutFolder() {
    if (done_ || !fd_) return;
    RemoveAllInside(fd_.get());
    if (!made_) return;
    struct stat st {};
    if (::lstat(shown_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::rmdir(shown_.c_str());
  }

  void Done() { done_ = true; }

  // Makes the folder name inside the folder parent (OUT itself when negative), returned open.
  Fd MakeFolder(int parent, const std::string& name, const std::string& rel) const {
    const int at = parent < 0 ? fd_.get() : parent;
    if (::mkdirat(at, name.c_str(), 0755) != 0) {
      throw CliError(kExitError, Shown(rel) + ": cannot make the folder: " + std::strerror(errno));
    }
    Fd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw CliError(kExitError, Shown(rel) + ": cannot open the folder it made: " + std::strerror(errno));
    return fd;
  }

  // Writes the new file name inside the folder parent (OUT itself when negative).
  void WriteFile(int parent, const std::string& name, const std::string& rel, const uint8_t* data,
                 size_t size) const {
    const int at = parent < 0 ? fd_.get() : parent;
    Fd fd(::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) throw CliError(kExitError, Shown(rel) + ": cannot create: " + std::strerror(errno));
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd.get(), data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw CliError(kExitError, Shown(rel) + ": cannot write: " + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    if (::close(fd.release()) != 0) {
      throw CliError(kExitError, Shown(rel) + ": cannot write: " + std::strerror(errno));
    }
  }

  // Writes name in OUT through a new temporary file that is renamed into place.
  void WriteFileAtomically(const std::string& name, const std::string& text) const {
    const std::string temp = name + ".tmp";
    WriteFile(-1, temp, temp, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (::renameat(fd_.get(), temp.c_str(), fd_.get(), name.c_str()) != 0) {
      throw CliError(kExitError, Shown(name) + ": cannot rename into place: " + std::strerror(errno));
    }
  }

 private:
  static constexpr const char* kWhere = "export writes only into a folder it makes or an empty one of yours";

  std::string Shown(const std::string& rel) const { return (fs::path(shown_) / rel).string(); }

  // Refuses the folder and leaves it as it is, even one it made (someone may have swapped it).
  [[noreturn]] void Refuse(const std::string& message) {
    done_ = true;
    throw CliError(kExitError, message);
  }

  bool IsEmpty() const {
    const int copy = ::dup(fd_.get());
    DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (listing == nullptr) {
      if (copy >= 0) ::close(copy);
      throw CliError(kExitError, shown_ + ": cannot list the folder: " + std::strerror(errno));
    }
    bool empty = true;
    while (const dirent* e = ::readdir(listing)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") empty = false;
    }
    ::closedir(listing);
    return empty;
  }

  std::string shown_;
  Fd fd_;
  bool made_ = false;
  bool done_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The worse of two exit codes of failed entries: damage before a plain failure.
int Worse(int a, int b) { return a == kExitDamaged || b == kExitDamaged ? kExitDamaged : std::max(a, b); }

}  // namespace

int RunExport(const std::string& dir_arg, const std::string& out_arg) {
  const DataDir dir = ParseDataDir(dir_arg);
  std::error_code ec;
  if (!fs::is_directory(dir.absolute, ec)) throw CliError(kExitError, dir.shown + ": no such folder");
  {
    // Checked first, so that nothing is read for an OUT that is refused anyway.
    struct stat st {};
    if (::lstat(out_arg.c_str(), &st) == 0 && !(S_ISDIR(st.st_mode) && fs::is_empty(out_arg, ec))) {
      throw CliError(kExitError, out_arg + ": already exists and is not an empty folder; export "
                                           "writes only into a new or empty one");
    }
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
  OutFolder out(out_arg);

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
    // Records the library could not read, explained once its store is gone; exported says
    // whether the entry's other records went out.
    struct Unread {
      const EntryListing* entry;
      Record record;
      int32_t answer;
      bool exported;
    };
    std::vector<Unread> unread;
    Fd kind_folder;
    {
      RecordStore store(dir, source.kind);
      Progress progress(std::string("export ") + info.plural, source.listing.entries.size());
      for (const EntryListing& e : source.listing.entries) {
        progress.Advance();
        if (!e.unreachable.empty() || !e.damaged.empty()) {
          progress.Note("persist: " + shown + ": entry " + Quoted(e.id) + " not exported: " +
                        (e.damaged.empty() ? e.unreachable : "damaged: " + e.damaged));
          code = Worse(code, e.damaged.empty() ? kExitFailed : kExitDamaged);
          continue;
        }
        for (const std::string& other : e.others) {
          progress.Note("persist: " + shown + ": entry " + Quoted(e.id) + ": " + Quoted(other) +
                        " is no record of the library; not exported");
        }
        // Every record of the entry is read before any is written. One that cannot be read is
        // named and left out; the entry goes out with the others, and is left out only when
        // none of its records could be read.
        std::vector<std::pair<Record, Bytes>> read;
        const size_t unread_before = unread.size();
        for (Record record : kRecords) {
          if (!e.sizes[static_cast<size_t>(record)]) continue;
          Bytes bytes;
          const int32_t r = store.Read(record, e.id, &bytes);
          if (r != 0) {
            unread.push_back(Unread{&e, record, r, false});
            continue;
          }
          read.emplace_back(record, std::move(bytes));
        }
        if (unread.size() > unread_before) {
          if (read.empty()) continue;
          for (size_t i = unread_before; i < unread.size(); ++i) unread[i].exported = true;
        }
        Json recs = Json::MakeObject();
        if (!read.empty()) {
          if (!kind_folder) kind_folder = out.MakeFolder(-1, info.plural, info.plural);
          const std::string folder = FolderName(e.id);
          const std::string folder_rel = std::string(info.plural) + "/" + folder;
          const Fd entry_folder = out.MakeFolder(kind_folder.get(), folder, folder_rel);
          for (const auto& [record, bytes] : read) {
            const std::string rel = folder_rel + "/" + RecordName(record);
            out.WriteFile(entry_folder.get(), RecordName(record), rel, bytes.data(), bytes.size());
            Json rec = Json::MakeObject();
            rec.set("file", rel);
            rec.set("size", static_cast<uint64_t>(bytes.size()));
            rec.set("crc32", Crc32Hex(bytes));
            recs.set(RecordName(record), std::move(rec));
          }
        }
        records += recs.members().size();
        Json entry = Json::MakeObject();
        entry.set("id", e.id);
        entry.set("records", std::move(recs));
        entries.push(std::move(entry));
        ++exported_entries;
      }
    }
    if (!unread.empty()) {
      // The store no longer holds the file: whoever holds it now is someone else.
      ThrowIfBusy(dir.File(source.kind), shown, " (the library answered -1); export stopped");
      for (const Unread& u : unread) {
        const ReadFailure why = ExplainReadFailure(dir.File(source.kind).string(), u.entry->name, u.record);
        std::fprintf(stderr, "persist: %s: reading the %s of %s failed%s (the library answered %d); %s\n",
                     shown.c_str(), RecordName(u.record), Quoted(u.entry->id).c_str(),
                     why.why.empty() ? "" : (": " + why.why).c_str(), u.answer,
                     u.exported ? "that record not exported, the entry's others are" : "entry not exported");
        code = Worse(code, why.code == kExitDamaged ? kExitDamaged : kExitFailed);
      }
    }
    manifest.set(info.plural, std::move(entries));
    summary += std::string(summary.empty() ? "" : ", ") + std::to_string(exported_entries) + " " +
               (exported_entries == 1 ? info.word : info.plural) + " (" +
               std::to_string(records) + (records == 1 ? " record)" : " records)");
  }
  // Written last: a folder without a manifest is an export that did not finish.
  out.WriteFileAtomically(kManifest, manifest.Dump());
  out.Done();
  std::printf("exported %s from %s to %s\n", summary.c_str(), dir.shown.c_str(), out_arg.c_str());
  return code;
}

namespace {

struct PlannedRecord {
  Record record;
  std::string file;  // relative to the export folder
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

// Checks a record file against the manifest and returns its bytes (none when keep is false,
// for the check before anything is written). Reads at most the manifest's size, from a regular
// file inside the export folder in.
Bytes LoadRecord(int in, const PlannedRecord& r, bool keep) {
  uint64_t size = 0;
  const Fd fd = OpenRegularInside(in, r.file, r.file_shown, &size);
  if (size != r.size) {
    throw CliError(kExitError, r.file_shown + ": holds " + std::to_string(size) +
                                   " bytes, the manifest says " + std::to_string(r.size));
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
    throw CliError(kExitError, r.file_shown + ": CRC-32 is " + hex + ", the manifest says " + r.crc32 +
                                   " (the file was changed)");
  }
  return bytes;
}

// The name as the format compares names: two names with the same key are one element.
std::u16string NameKey(std::u16string name) {
  for (char16_t& unit : name) unit = cfb::UpperCaseUnit(unit);
  return name;
}

Plan ReadPlan(int in, const std::string& in_shown) {
  const std::string shown = (fs::path(in_shown) / kManifest).string();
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
  ReadPieces(manifest.get(), length, shown, [&](const uint8_t* data, size_t n) {
    text.append(reinterpret_cast<const char*>(data), n);
  });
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

  Plan plan;
  for (Kind kind : kKinds) {
    const KindInfo& info = Info(kind);
    const Json* list = doc.find(info.plural);
    if (list == nullptr || list->is_null()) continue;
    if (!list->is_array()) Bad(shown, std::string("\"") + info.plural + "\" is not an array");
    std::vector<PlannedEntry> entries;
    std::unordered_set<std::u16string> seen;
    for (size_t i = 0; i < list->items().size(); ++i) {
      const Json& item = list->items()[i];
      const std::string where = std::string(info.plural) + "[" + std::to_string(i) + "]";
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
      if (!seen.insert(NameKey(Utf8ToUtf16(entry_name))).second) {
        Bad(shown, where + ": entry " + Quoted(entry_name) + " is listed twice");
      }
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
        for (const PlannedRecord& earlier : entry.records) {
          if (earlier.record == *record) Bad(shown, where + ": record " + Quoted(name) + " is listed twice");
        }
        entry.records.push_back(PlannedRecord{*record, file->as_string(),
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

int RunImport(const std::string& in_arg, const std::string& dir_arg, bool allow_other_owner) {
  const DataDir given = ParseDataDir(dir_arg);
  // IN itself may be a link; nothing inside it is followed.
  const Fd in(::open(in_arg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!in) {
    if (errno == ENOENT) {
      throw CliError(kExitError, in_arg + ": no such folder (a folder made by 'persist export')");
    }
    throw CliError(kExitError, in_arg + ": cannot open the folder: " + std::strerror(errno));
  }
  const Plan plan = ReadPlan(in.get(), in_arg);
  {
    // Every record file is read and checked before anything is written.
    Progress progress("verify files", plan.records);
    for (const auto& entries : plan.kinds) {
      if (!entries) continue;
      for (const PlannedEntry& e : *entries) {
        for (const PlannedRecord& r : e.records) {
          LoadRecord(in.get(), r, false);
          progress.Advance();
        }
      }
    }
  }
  std::error_code ec;
  fs::create_directories(given.absolute, ec);
  if (ec || !fs::is_directory(given.absolute)) {
    throw CliError(kExitError, given.shown + ": cannot make the folder" + (ec ? ": " + ec.message() : ""));
  }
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
    const KindInfo& info = Info(kind);
    const std::string shown = dir.Shown(kind);
    uint64_t written = 0, imported_entries = 0;
    const PlannedEntry* failed_entry = nullptr;
    const PlannedRecord* failed_record = nullptr;
    {
      RecordStore store(dir, kind);  // creates the file when it is missing
      folder.CheckHeld(kind);
      Progress progress(std::string("import ") + info.plural, entries->size());
      for (const PlannedEntry& e : *entries) {
        progress.Advance();
        if (e.records.empty()) {
          progress.Note("persist: " + shown + ": entry " + Quoted(e.id) +
                        " has no records in the export; the library cannot make an empty entry");
          continue;
        }
        for (const PlannedRecord& r : e.records) {
          const Bytes bytes = LoadRecord(in.get(), r, true);
          if (store.Write(r.record, e.id, bytes) != 0) {
            failed_entry = &e;
            failed_record = &r;
            break;
          }
          ++written;
        }
        if (failed_record != nullptr) break;
        ++imported_entries;
      }
    }
    if (failed_record != nullptr) {
      // Asked once the store is gone: until then it holds the file itself.
      const std::string stopped = "; import stopped after " + std::to_string(written) +
                                  (written == 1 ? " record" : " records");
      ThrowIfBusy(dir.File(kind), shown, " (the library answered -1)" + stopped);
      const std::string what = shown + ": writing the " + RecordName(failed_record->record) + " of " +
                               Quoted(failed_entry->id) + " failed";
      const std::string cause = WriteFailureCause(dir, kind, failed_record->size);
      if (!cause.empty()) throw CliError(kExitFailed, what + ": " + cause + " (the library answered -1)" + stopped);
      throw CliError(kExitFailed, what + " (the library answered -1)" + stopped);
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
