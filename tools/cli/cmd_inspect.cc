// check and tree: read-only looks at one compound file.
#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <memory>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "cfb/layout.h"
#include "commands.h"
#include "common.h"
#include "files.h"

namespace persist_cli {

namespace {

constexpr int kMaxTreeDepth = 64;  // deeper storages are not drawn (real files are two deep)

using namespace cfb::layout;

std::string Plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// digits is the least number of hex digits, not counting the 0x: Hex(0x3E, 4) gives 0x003E. A
// larger value is printed in full, not cut.
std::string Hex(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

// A sector number as the format writes it, with the special values by name.
std::string SectorId(uint32_t id) {
  switch (id) {
    case kFreeSect: return "FREESECT";
    case kEndOfChain: return "ENDOFCHAIN";
    case kFatSect: return "FATSECT";
    case kDifSect: return "DIFSECT";
    default: return id > kMaxRegSect ? Hex(id, 8) : "sector " + std::to_string(id);
  }
}

std::string ClsidText(const std::array<uint8_t, 16>& c) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Load32(c.data()),
                Load16(c.data() + 4), Load16(c.data() + 6), c[8], c[9], c[10], c[11], c[12], c[13], c[14], c[15]);
  return buf;
}

// A FILETIME (100 ns units since 1601) as UTC.
std::string TimeText(uint64_t filetime) {
  // 1970-01-01 in FILETIME units. Earlier times are shown as raw hex, since the unsigned
  // subtraction below would wrap; 116444736010000000 is 10000000 units later and prints as
  // 1970-01-01 00:00:01 UTC.
  constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
  if (filetime < kUnixEpoch) return Hex(filetime, 16);
  const std::time_t seconds = static_cast<std::time_t>((filetime - kUnixEpoch) / 10000000ULL);
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return Hex(filetime, 16);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

void Field(const char* name, const std::string& value) { std::printf("  %-24s %s\n", name, value.c_str()); }

void PrintHeader(const uint8_t* h, size_t got) {
  std::printf("header\n");
  if (got < kHeaderSize) {
    std::printf("  (the file holds only %zu of the header's 512 bytes)\n", got);
    return;
  }
  std::string sig;
  for (int i = 0; i < 8; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", h[i]);
    sig += b;
  }
  Field("signature", sig);
  std::array<uint8_t, 16> clsid{};
  std::copy(h + kHdrClsid, h + kHdrMinorVersion, clsid.begin());
  Field("CLSID", ClsidText(clsid));
  Field("minor version", Hex(Load16(h + kHdrMinorVersion), 4));
  const uint16_t shift = Load16(h + kHdrSectorShift), mini_shift = Load16(h + kHdrMiniSectorShift);
  Field("major version", std::to_string(Load16(h + kHdrMajorVersion)));
  Field("byte order",
        Hex(Load16(h + kHdrByteOrder), 4) + (Load16(h + kHdrByteOrder) == kByteOrderMark ? " (little-endian)" : ""));
  Field("sector shift",
        std::to_string(shift) + (shift < 32 ? " (" + std::to_string(1ULL << shift) + "-byte sectors)" : ""));
  Field("mini sector shift",
        std::to_string(mini_shift) +
            (mini_shift < 32 ? " (" + std::to_string(1ULL << mini_shift) + "-byte mini sectors)" : ""));
  Field("directory sector count", std::to_string(Load32(h + kHdrDirSectors)));
  Field("FAT sector count", std::to_string(Load32(h + kHdrFatSectors)));
  Field("first directory sector", SectorId(Load32(h + kHdrFirstDir)));
  Field("transaction signature", std::to_string(Load32(h + kHdrTransaction)));
  Field("mini stream cutoff", std::to_string(Load32(h + kHdrMiniCutoff)) + " bytes");
  Field("first mini FAT sector", SectorId(Load32(h + kHdrFirstMiniFat)));
  Field("mini FAT sector count", std::to_string(Load32(h + kHdrMiniFatSectors)));
  Field("first DIFAT sector", SectorId(Load32(h + kHdrFirstDifat)));
  Field("DIFAT sector count", std::to_string(Load32(h + kHdrDifatSectors)));
  std::string fat;
  size_t listed = 0, more = 0;
  for (size_t i = 0; i < kHeaderDifatEntries; ++i) {
    const uint32_t id = Load32(h + kHdrDifat + 4 * i);
    if (id == kFreeSect) continue;
    if (listed < 8) {
      fat += (listed ? ", " : "") + std::to_string(id);
      ++listed;
    } else {
      ++more;
    }
  }
  if (more) fat += ", ... (" + std::to_string(more) + " more)";
  // The numbers of the sectors that hold the FAT, as the header lists them (not a count).
  Field("FAT sector numbers", fat.empty() ? "none" : fat);
}

void PrintSectors(const cfb::CheckReport& r, uint64_t file_size) {
  std::printf("sectors: %s of %u bytes after the header\n", std::to_string(r.sectors).c_str(), r.sector_size);
  const auto line = [&](const char* what, uint64_t n, const char* note) {
    std::printf("  %-24s %8llu%s\n", what, static_cast<unsigned long long>(n), note);
  };
  line("FAT", r.fat_sectors, "");
  line("DIFAT", r.difat_sectors, "");
  line("directory", r.directory_sectors, "");
  line("mini FAT", r.minifat_sectors, "");
  line("data", r.data_sectors, "  (streams and the mini stream)");
  const uint64_t free_bytes = r.free_sectors * r.sector_size;
  char note[96];
  std::snprintf(note, sizeof note, "  (%llu bytes, %.1f%% of the file)", static_cast<unsigned long long>(free_bytes),
                file_size == 0 ? 0.0 : 100.0 * static_cast<double>(free_bytes) / static_cast<double>(file_size));
  line("free", r.free_sectors, note);
}

// Collects only what is set: an all-zero CLSID, zero state bits and zero times are left out, and
// the size is given for streams alone. Each part brings its own two leading spaces, so the result
// can directly follow a name and may be empty.
std::string Details(const cfb::EntryInfo& e) {
  std::string s;
  if (e.type == cfb::EntryType::kStream) s += "  " + PadLeft(std::to_string(e.size), 8) + " bytes";
  if (std::any_of(e.clsid.begin(), e.clsid.end(), [](uint8_t b) { return b != 0; })) {
    s += "  clsid " + ClsidText(e.clsid);
  }
  if (e.state_bits != 0) s += "  state " + Hex(e.state_bits, 8);
  if (e.creation_time != 0) s += "  created " + TimeText(e.creation_time);
  if (e.modification_time != 0) s += "  modified " + TimeText(e.modification_time);
  return s;
}

// Names that are not printable text, or that hide a control character, go through Quoted.
// Everything but a stream gets a trailing slash.
std::string Name(const cfb::EntryInfo& e) {
  const std::string name = Utf16ToUtf8(e.name);
  const Bytes bytes(name.begin(), name.end());
  const std::string shown = IsPrintableText(bytes) && !HasHiddenControl(name) ? name : Quoted(name);
  return e.type == cfb::EntryType::kStream ? shown : shown + "/";
}

// Draws the children of storage below prefix; false when a part could not be read.
bool PrintChildren(const cfb::Storage& storage, const std::string& prefix, int depth) {
  std::vector<cfb::EntryInfo> children;
  const cfb::Status s = storage.List(&children);
  if (!s.ok()) {
    std::printf("%s(cannot be read: %s)\n", prefix.c_str(), Explain(s).c_str());
    return false;
  }
  size_t width = 0;
  // A first pass finds the widest name among these siblings, so their details line up. It is
  // measured in display columns, as bytes would misalign names outside ASCII.
  for (const cfb::EntryInfo& child : children) width = std::max(width, DisplayWidth(Name(child)));
  bool ok = true;
  for (size_t i = 0; i < children.size(); ++i) {
    const cfb::EntryInfo& child = children[i];
    const bool last = i + 1 == children.size();
    const std::string details = Details(child);
    std::printf("%s%s%s%s\n", prefix.c_str(), last ? "\u2514\u2500\u2500 " : "\u251C\u2500\u2500 ",
                (details.empty() ? Name(child) : PadRight(Name(child), width)).c_str(), details.c_str());
    if (child.type != cfb::EntryType::kStorage) continue;
    // Below the last child nothing more hangs on this level, so its descendants get blanks instead
    // of the vertical line.
    const std::string inner = prefix + (last ? "    " : "\u2502   ");
    // RunTree starts at depth 0, so 64 levels are drawn and the recursion is bounded even when
    // storages nest deeper. Stopping here does not count as a failure to read.
    if (depth + 1 >= kMaxTreeDepth) {
      std::printf("%s(deeper storages not shown)\n", inner.c_str());
      continue;
    }
    cfb::Storage sub;
    const cfb::Status o = storage.OpenStorage(child.name, &sub);
    if (!o.ok()) {
      std::printf("%s(cannot be read: %s)\n", inner.c_str(), Explain(o).c_str());
      ok = false;
      continue;
    }
    // The call stands before "&& ok" on purpose: the other way round, one unreadable storage would
    // keep all later siblings from being drawn.
    ok = PrintChildren(sub, inner, depth + 1) && ok;
  }
  return ok;
}

// Throws only when the check itself cannot be carried out; damage it finds is returned in the
// report for the caller to judge. strict decides whether the directory trees must also be valid
// red-black trees.
cfb::CheckReport RunChecker(const std::string& file, bool strict) {
  cfb::CheckOptions options;
  options.require_red_black = strict;
  cfb::CheckReport report;
  const cfb::Status s = cfb::CheckFile(cfb::Env::Default(), file, options, &report);
  if (!s.ok()) ThrowStatus(file, s);
  return report;
}

}  // namespace

int RunCheck(const std::string& file, bool strict, bool quiet) {
  VetCompoundFile(file, file, Intent::kInspect);
  const cfb::CheckReport report = RunChecker(file, strict);
  if (report.ok()) {
    if (!quiet) {
      std::printf("%s: sound: version %u, %s of %u bytes (%s free), %s (%s, %s)\n", file.c_str(), report.major_version,
                  Plural(report.sectors, "sector", "sectors").c_str(), report.sector_size,
                  std::to_string(report.free_sectors).c_str(), Plural(report.entries, "entry", "entries").c_str(),
                  Plural(report.storages, "storage", "storages").c_str(),
                  Plural(report.streams, "stream", "streams").c_str());
      for (const std::string& w : report.warnings) std::printf("  note: %s\n", ShownLine(w).c_str());
    }
    return kExitOk;
  }
  if (!quiet) {
    std::printf("%s: damaged: %s\n", file.c_str(), Plural(report.problems.size(), "problem", "problems").c_str());
    for (const std::string& p : report.problems) std::printf("  %s\n", ShownLine(p).c_str());
  }
  return kExitDamaged;
}

int RunTree(const std::string& file) {
  VetCompoundFile(file, file, Intent::kInspect);
  cfb::Env* env = cfb::Env::Default();
  uint8_t header[kHeaderSize] = {};
  size_t got = 0;
  uint64_t size = 0;
  {
    std::unique_ptr<cfb::File> f;
    cfb::Status s = env->Open(file, cfb::OpenMode::kReadOnly, &f);
    if (s.ok()) s = f->Size(&size);
    if (s.ok()) s = f->ReadAt(0, header, sizeof header, &got);
    if (!s.ok()) ThrowStatus(file, s);
  }
  const cfb::CheckReport report = RunChecker(file, false);

  std::printf("%s: %s\n", file.c_str(), SizeText(size).c_str());
  PrintHeader(header, got);
  PrintSectors(report, size);

  std::printf("directory: %s (%s, %s)\n", Plural(report.entries, "entry", "entries").c_str(),
              Plural(report.storages, "storage", "storages").c_str(),
              Plural(report.streams, "stream", "streams").c_str());
  bool readable = true;
  std::unique_ptr<cfb::CompoundFile> cf;
  const cfb::Status s = cfb::CompoundFile::Open(env, file, cfb::OpenMode::kReadOnly, cfb::Options(), &cf);
  if (!s.ok()) {
    std::printf("  (cannot be read: %s)\n", Explain(s).c_str());
    readable = false;
  } else {
    cfb::EntryInfo root;
    const cfb::Storage top = cf->Root();
    const cfb::Status r = top.Stat(&root);
    std::printf("  Root Entry/%s\n", r.ok() ? Details(root).c_str() : "");
    readable = PrintChildren(top, "  ", 0);
  }

  if (!report.ok()) {
    std::printf("damaged: %s", Plural(report.problems.size(), "problem", "problems").c_str());
    std::printf("%s\n", report.problems.size() > 5 ? " (the first 5; 'persist check' lists all)" : "");
    for (size_t i = 0; i < report.problems.size() && i < 5; ++i) {
      std::printf("  %s\n", ShownLine(report.problems[i]).c_str());
    }
    return kExitDamaged;
  }
  return readable ? kExitOk : kExitDamaged;
}

}  // namespace persist_cli
