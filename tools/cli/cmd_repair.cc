// repair: salvages what a damaged compound file still holds intact into a new file and puts it
// in the file's place, keeping the damaged original beside it.
//
// As compact does, it holds the original locked exclusively throughout, builds the copy beside
// it with the packer, checks the copy with the checker and compares every kept stream with what
// the original gave, syncs it, and only then makes the original's second name FILE.damaged-<UTC
// time> (a hard link, which fails rather than replace anything) and renames the copy over FILE.
// Any failure before that rename takes the second name off again and leaves FILE as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "commands.h"
#include "common.h"
#include "files.h"
#include "json.h"
#include "packer.h"
#include "salvage.h"
#include "temp_copy.h"

namespace persist_cli {

namespace fs = std::filesystem;

namespace {

// Carries a failure between the start of the copy and the rename to the outer handler in
// RunRepair, which turns it into a CliError saying that the file was left as it was. It does not
// derive from std::exception, so the inner handlers for std::runtime_error let it pass.
struct Trouble {
  std::string what;
};

void Must(const cfb::Status& s, const std::string& what) {
  if (!s.ok()) throw Trouble{what + ": " + Explain(s)};
}

// Throws a Trouble unless the copy's tree below storage holds exactly node's children, each
// stream with the bytes the original gave.
void CompareWithSalvage(const cfb::Storage& storage, const PackNode& node, const std::string& path) {
  // Equal counts, together with opening each salvaged child by name, show that the copy has
  // nothing extra and lacks nothing, without comparing the order of the two lists.
  std::vector<cfb::EntryInfo> children;
  Must(storage.List(&children), "listing " + (path.empty() ? "the root" : Quoted(path)) + " of the copy");
  if (children.size() != node.children.size()) throw Trouble{"the copy holds other elements than were salvaged"};
  std::vector<uint8_t> want(64 * 1024), got(64 * 1024);
  for (const PackNode& kid : node.children) {
    const std::string where = Quoted(path + "/" + Utf16ToUtf8(kid.name));
    if (kid.storage) {
      cfb::Storage sub;
      Must(storage.OpenStorage(kid.name, &sub), "opening " + where + " in the copy");
      CompareWithSalvage(sub, kid, path + "/" + Utf16ToUtf8(kid.name));
      continue;
    }
    cfb::Stream stream;
    Must(storage.OpenStream(kid.name, &stream), "opening " + where + " in the copy");
    uint64_t size = 0;
    Must(stream.Size(&size), "reading " + where + " in the copy");
    if (size != kid.size) throw Trouble{where + ": the copy's size differs"};
    // The stream is compared in pieces of at most 64 KiB: 150000 bytes take rounds of 65536, 65536
    // and 18928. An empty stream skips the loop, its size having been compared already.
    for (uint64_t at = 0; at < size;) {
      const size_t n = size_t(std::min<uint64_t>(want.size(), size - at));
      // This reads the original again, so the held file must stay open until the comparison is
      // over. No status comes back here; RunRepair catches the std::runtime_error a failing read
      // may raise.
      kid.read(at, want.data(), n);
      size_t read = 0;
      Must(stream.ReadAt(at, got.data(), n, &read), "reading " + where + " in the copy");
      // A short read counts as a difference, since the rest of the buffer could still hold bytes
      // of the round before.
      if (read != n || std::memcmp(want.data(), got.data(), n) != 0) throw Trouble{where + ": the copy's bytes differ"};
      at += n;
    }
  }
}

std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Gives the original a second name that no file has yet; returns it.
std::string LinkDamaged(const fs::path& path) {
  // Creating the link is itself the test for a free name, which leaves no gap between looking and
  // taking. The first try is the bare name, the next ends in "-2", the last in "-99". An error
  // other than an existing name ends the search at once.
  const std::string base = path.string() + ".damaged-" + UtcStamp();
  for (int n = 1; n < 100; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    if (::link(path.c_str(), name.c_str()) == 0) return name;
    if (errno != EEXIST) throw Trouble{"keeping the original as " + name + ": " + std::strerror(errno)};
  }
  throw Trouble{"keeping the original: every name " + base + "[-N] is taken"};
}

void PrintReport(const std::string& file, const Salvage& s, size_t kept, size_t lost) {
  std::printf("%s: damaged; repair keeps %zu of %zu elements (%zu lost%s)\n", file.c_str(), kept, kept + lost, lost,
              s.complete ? "" : ", and entries in directory sectors that cannot be found");
  size_t width = 4;
  for (const SalvagedElement& e : s.elements) width = std::max(width, DisplayWidth(Quoted(e.path)));
  for (const SalvagedElement& e : s.elements) {
    std::string line = std::string("  ") + (e.kept ? "kept " : "LOST ") +
                       (e.unread    ? "entry   "
                        : e.storage ? "storage "
                                    : "stream  ") +
                       PadLeft(e.storage || e.unread ? "" : std::to_string(e.size), 8) + "  " +
                       PadRight(Quoted(e.path), width);
    if (!e.why.empty()) line += "  " + e.why;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  }
  for (const std::string& note : s.notes) std::printf("  note: %s\n", note.c_str());
}

Json ReportJson(const std::string& file, const Salvage* s, bool sound, bool dry_run, bool repaired,
                const std::string& damaged) {
  Json doc = Json::MakeObject();
  doc.set("file", file);
  doc.set("sound", sound);
  doc.set("dry_run", dry_run);
  doc.set("repaired", repaired);
  doc.set("damaged_original", damaged.empty() ? Json() : Json(damaged));
  Json elements = Json::MakeArray(), notes = Json::MakeArray();
  uint64_t kept = 0, lost = 0;
  if (s) {
    for (const SalvagedElement& e : s->elements) {
      Json el = Json::MakeObject();
      el.set("entry", uint64_t{e.entry});
      el.set("path", e.path);
      el.set("type", e.unread ? "unknown" : e.storage ? "storage" : "stream");
      if (!e.storage && !e.unread) el.set("size", e.size);
      el.set("kept", e.kept);
      el.set("why", e.why);
      elements.push(std::move(el));
      (e.kept ? kept : lost)++;
    }
    for (const std::string& n : s->notes) notes.push(n);
  }
  doc.set("kept", kept);
  doc.set("lost", lost);
  // False when part of the directory is gone, so lost entries may be missing from "elements".
  doc.set("complete", s ? s->complete : true);
  doc.set("elements", std::move(elements));
  doc.set("notes", std::move(notes));
  return doc;
}

// Packs the salvaged tree into temp and proves the copy: the checker passes it and it holds
// exactly what was salvaged. Throws a Trouble otherwise.
void WriteVerifiedCopy(cfb::Env* env, const TempCopy& temp, const Salvage& s) {
  try {
    WritePacked(temp.fd(), s.major, s.root);
  } catch (const std::runtime_error& e) {
    throw Trouble{"making " + temp.shown() + ": " + e.what()};
  }
  cfb::CheckReport after;
  Must(cfb::CheckFile(env, temp.path(), cfb::CheckOptions(), &after), "checking the copy");
  if (!after.ok()) throw Trouble{"the copy fails the checker: " + ShownLine(after.problems.front())};
  std::unique_ptr<cfb::CompoundFile> copy;
  Must(cfb::CompoundFile::Open(env, temp.path(), cfb::OpenMode::kReadOnly, cfb::Options(), &copy), "opening the copy");
  try {
    CompareWithSalvage(copy->Root(), s.root, "");
  } catch (const std::runtime_error& e) {
    throw Trouble{e.what()};
  }
}

// Keeps the damaged original under a name of its own, then renames the proven copy over the
// file's name. Returns the original's new path; throws a Trouble with the file as it was.
std::string PutCopyInPlace(TempCopy* temp, const HeldForRewrite& hold) {
  const fs::path& path = hold.path;
  temp->TakeModeAndOwner(hold.mode, hold.uid, hold.gid);
  if (::fsync(temp->fd()) != 0) throw Trouble{"syncing " + temp->shown() + ": " + std::strerror(errno)};
  if (!temp->StillOurs()) throw Trouble{temp->shown() + " was removed or replaced meanwhile"};
  const std::string damaged = LinkDamaged(path);
  if (::rename(temp->path().c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(damaged.c_str());
    throw Trouble{"renaming " + temp->shown() + " over it: " + std::strerror(err)};
  }
  temp->Keep();
  return damaged;
}

// The rename is done; a folder that cannot be synced is said, not undone.
void SyncFolder(const fs::path& path, const std::string& file) {
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    std::fprintf(stderr, "persist: %s: repaired, but syncing the folder failed: %s\n", file.c_str(),
                 std::strerror(errno));
  }
  if (dir >= 0) ::close(dir);
}

}  // namespace

int RunRepair(const std::string& file, bool dry_run, bool json) {
  cfb::Env* env = cfb::Env::Default();
  HeldForRewrite hold = HoldForRewrite(file, "repaired");
  const fs::path& path = hold.path;
  std::unique_ptr<cfb::File>& held = hold.file;
  HeldFileEnv lent(path.string(), held.get());
  cfb::Status st;
  cfb::CheckOptions lenient;
  lenient.require_red_black = false;
  cfb::CheckReport before;
  st = cfb::CheckFile(&lent, path.string(), lenient, &before);
  if (!st.ok()) ThrowStatus(file, st);
  if (before.ok()) {
    if (json) {
      std::fputs(ReportJson(file, nullptr, true, dry_run, false, "").Dump().c_str(), stdout);
    } else {
      std::printf("%s: sound, nothing to repair\n", file.c_str());
    }
    return kExitOk;
  }

  Salvage s = SalvageFile(held.get(), file);
  size_t kept = 0, lost = 0;
  for (const SalvagedElement& e : s.elements) (e.kept ? kept : lost)++;
  if (dry_run) {
    if (json) {
      std::fputs(ReportJson(file, &s, false, true, false, "").Dump().c_str(), stdout);
    } else {
      PrintReport(file, s, kept, lost);
      std::printf("%s: dry run, nothing written\n", file.c_str());
    }
    return kExitDamaged;
  }

  RemoveStaleCopies(path);
  TempCopy temp(path, "repair", file);
  std::string damaged;
  try {
    WriteVerifiedCopy(env, temp, s);
    damaged = PutCopyInPlace(&temp, hold);
  } catch (const Trouble& t) {
    throw CliError(kExitError, file + ": not repaired, left as it was: " + t.what);
  }
  SyncFolder(path, file);
  const std::string damaged_shown = file + damaged.substr(path.string().size());
  if (json) {
    std::fputs(ReportJson(file, &s, false, false, true, damaged_shown).Dump().c_str(), stdout);
  } else {
    PrintReport(file, s, kept, lost);
    std::printf(
        "%s: repaired; the checker passes and every kept stream equals the original's; the damaged "
        "original is kept as %s\n",
        file.c_str(), damaged_shown.c_str());
  }
  return s.Partial() ? kExitPartial : kExitOk;
}

}  // namespace persist_cli
