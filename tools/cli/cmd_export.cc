// export: every record of a data folder to a plain folder with a manifest.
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
#include <utility>

#include "commands.h"
#include "common.h"
#include "files.h"
#include "json.h"
#include "listing.h"
#include "progress.h"
#include "store.h"
#include "transfer.h"

namespace persist_cli {

namespace fs = std::filesystem;

namespace {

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
  void WriteFile(int parent, const std::string& name, const std::string& rel, const uint8_t* data, size_t size) const {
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

// Checked first, so that nothing is read for an OUT that is refused anyway.
void RefuseUsedOut(const std::string& out_arg) {
  std::error_code ec;
  struct stat st {};
  if (::lstat(out_arg.c_str(), &st) == 0 && !(S_ISDIR(st.st_mode) && fs::is_empty(out_arg, ec))) {
    throw CliError(kExitError, out_arg +
                                   ": already exists and is not an empty folder; export "
                                   "writes only into a new or empty one");
  }
}

struct Source {
  explicit Source(Kind k) : kind(k) {}
  Kind kind;
  bool present = false;
  FileListing listing;
};

// Both files, each vetted and listed when it exists.
std::vector<Source> FindSources(const DataDir& dir) {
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
  return sources;
}

// Records the library could not read, explained once its store is gone; exported says
// whether the entry's other records went out.
struct Unread {
  const EntryListing* entry;
  Record record;
  int32_t answer;
  bool exported;
};

using ReadRecords = std::vector<std::pair<Record, Bytes>>;

// One kind's export as it goes: the manifest's entries, the counts, what could not be read.
struct KindExport {
  KindExport(const KindInfo& i, std::string s) : info(i), shown(std::move(s)) {}
  const KindInfo& info;
  const std::string shown;
  Json entries = Json::MakeArray();
  uint64_t exported_entries = 0;
  uint64_t records = 0;
  std::vector<Unread> unread;
  Fd kind_folder;  // made with the first record written
  int code = kExitOk;
};

// False for an entry the library cannot reach or that is damaged, named and left out.
bool Exportable(const EntryListing& e, KindExport* kind, Progress* progress) {
  if (!e.unreachable.empty() || !e.damaged.empty()) {
    progress->Note("persist: " + kind->shown + ": entry " + Quoted(e.id) +
                   " not exported: " + (e.damaged.empty() ? e.unreachable : "damaged: " + e.damaged));
    kind->code = Worse(kind->code, e.damaged.empty() ? kExitFailed : kExitDamaged);
    return false;
  }
  for (const std::string& other : e.others) {
    progress->Note("persist: " + kind->shown + ": entry " + Quoted(e.id) + ": " + Quoted(other) +
                   " is no record of the library; not exported");
  }
  return true;
}

// Every record of the entry is read before any is written. One that cannot be read is named
// and left out; the entry goes out with the others, and is left out only when none of its
// records could be read (then none: nullopt).
std::optional<ReadRecords> ReadEntry(RecordStore& store, const EntryListing& e, KindExport* kind) {
  ReadRecords read;
  const size_t unread_before = kind->unread.size();
  for (Record record : kRecords) {
    if (!e.sizes[static_cast<size_t>(record)]) continue;
    Bytes bytes;
    const int32_t r = store.Read(record, e.id, &bytes);
    if (r != 0) {
      kind->unread.push_back(Unread{&e, record, r, false});
      continue;
    }
    read.emplace_back(record, std::move(bytes));
  }
  if (kind->unread.size() > unread_before) {
    if (read.empty()) return std::nullopt;
    for (size_t i = unread_before; i < kind->unread.size(); ++i) kind->unread[i].exported = true;
  }
  return read;
}

// Writes the entry's folder and record files; returns the manifest's records object.
Json WriteEntry(const OutFolder& out, const std::string& id, const ReadRecords& read, KindExport* kind) {
  Json recs = Json::MakeObject();
  if (read.empty()) return recs;
  if (!kind->kind_folder) kind->kind_folder = out.MakeFolder(-1, kind->info.plural, kind->info.plural);
  const std::string folder = FolderName(id);
  const std::string folder_rel = std::string(kind->info.plural) + "/" + folder;
  const Fd entry_folder = out.MakeFolder(kind->kind_folder.get(), folder, folder_rel);
  for (const auto& [record, bytes] : read) {
    const std::string rel = folder_rel + "/" + RecordName(record);
    out.WriteFile(entry_folder.get(), RecordName(record), rel, bytes.data(), bytes.size());
    Json rec = Json::MakeObject();
    rec.set("file", rel);
    rec.set("size", static_cast<uint64_t>(bytes.size()));
    rec.set("crc32", Crc32Hex(bytes));
    recs.set(RecordName(record), std::move(rec));
  }
  return recs;
}

void ExportEntries(const DataDir& dir, const Source& source, const OutFolder& out, KindExport* kind) {
  RecordStore store(dir, source.kind);
  Progress progress(std::string("export ") + kind->info.plural, source.listing.entries.size());
  for (const EntryListing& e : source.listing.entries) {
    progress.Advance();
    if (!Exportable(e, kind, &progress)) continue;
    const std::optional<ReadRecords> read = ReadEntry(store, e, kind);
    if (!read) continue;
    Json recs = WriteEntry(out, e.id, *read, kind);
    kind->records += recs.members().size();
    Json entry = Json::MakeObject();
    entry.set("id", e.id);
    entry.set("records", std::move(recs));
    kind->entries.push(std::move(entry));
    ++kind->exported_entries;
  }
}

// Says why each unread record failed; run once the store no longer holds the file.
void ReportUnread(const DataDir& dir, Kind kind_id, KindExport* kind) {
  if (kind->unread.empty()) return;
  const std::string& shown = kind->shown;
  // The store no longer holds the file: whoever holds it now is someone else.
  ThrowIfBusy(dir.File(kind_id), shown, " (the library answered -1); export stopped");
  for (const Unread& u : kind->unread) {
    const ReadFailure why = ExplainReadFailure(dir.File(kind_id).string(), u.entry->name, u.record);
    std::fprintf(stderr, "persist: %s: reading the %s of %s failed%s (the library answered %d); %s\n", shown.c_str(),
                 RecordName(u.record), Quoted(u.entry->id).c_str(), why.why.empty() ? "" : (": " + why.why).c_str(),
                 u.answer, u.exported ? "that record not exported, the entry's others are" : "entry not exported");
    kind->code = Worse(kind->code, why.code == kExitDamaged ? kExitDamaged : kExitFailed);
  }
}

}  // namespace

int RunExport(const std::string& dir_arg, const std::string& out_arg) {
  const DataDir dir = ParseDataDir(dir_arg);
  std::error_code ec;
  if (!fs::is_directory(dir.absolute, ec)) throw CliError(kExitError, dir.shown + ": no such folder");
  RefuseUsedOut(out_arg);
  const std::vector<Source> sources = FindSources(dir);
  OutFolder out(out_arg);

  int code = kExitOk;
  Json manifest = Json::MakeObject();
  manifest.set("format", kFormat);
  manifest.set("format_version", kFormatVersion);
  manifest.set("source", dir.shown);
  std::string summary;
  for (const Source& source : sources) {
    const KindInfo& info = Info(source.kind);
    if (!source.present) {
      manifest.set(info.plural, Json());
      continue;
    }
    KindExport kind(info, dir.Shown(source.kind));
    ExportEntries(dir, source, out, &kind);
    ReportUnread(dir, source.kind, &kind);
    code = Worse(code, kind.code);
    manifest.set(info.plural, std::move(kind.entries));
    summary += std::string(summary.empty() ? "" : ", ") + CountText(info, kind.exported_entries, kind.records);
  }
  // Written last: a folder without a manifest is an export that did not finish.
  out.WriteFileAtomically(kManifest, manifest.Dump());
  out.Done();
  std::printf("exported %s from %s to %s\n", summary.c_str(), dir.shown.c_str(), out_arg.c_str());
  return code;
}

}  // namespace persist_cli
