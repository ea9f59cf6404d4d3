// ls: the entries of a data folder, found through the engine, with versions read through the
// library.
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "commands.h"
#include "common.h"
#include "files.h"
#include "json.h"
#include "listing.h"
#include "store.h"

namespace persist_cli {

namespace {

constexpr size_t kVersionColumn = 32;  // longer versions are cut in the table

// The version at index i belongs to the entry at index i of the listing. RunList therefore sorts
// the entries first and sizes the versions afterwards; reordering the entries later would show
// versions beside the wrong ids. While present is false the listing stays empty, and the output
// reports the file itself as missing.
struct Section {
  explicit Section(Kind k) : kind(k) {}
  Kind kind;
  bool present = false;
  FileListing listing;
  // By entry: the version as the library returned it, when the entry has one and it was read.
  std::vector<std::optional<Bytes>> versions;
};

std::string ShownId(const std::string& id) {
  const Bytes bytes(id.begin(), id.end());
  return IsPrintableText(bytes) && !HasHiddenControl(id) && id.find_first_of(" \t\n") == std::string::npos ? id
                                                                                                           : Quoted(id);
}

// The cell keeps three cases apart: "-" when the entry has no version record, "(unreadable)" when
// the record is listed but no bytes came back, and "(empty)" for a record of zero length. The size
// is tested first, because a missing version alone does not tell the first two apart.
std::string VersionCell(const EntryListing& entry, const std::optional<Bytes>& version) {
  const auto& size = entry.sizes[static_cast<size_t>(Record::kVersion)];
  if (!size) return "-";
  if (!version) return "(unreadable)";
  // A line break would tear the table row, so text holding one is shown like binary data: five
  // such bytes give "(5 bytes, binary)".
  if (!IsPrintableText(*version) || HasHiddenControl(std::string(version->begin(), version->end())) ||
      std::find(version->begin(), version->end(), '\n') != version->end()) {
    std::string cell = "(";
    cell += std::to_string(version->size());
    cell += " bytes, binary)";
    return cell;
  }
  std::string text(version->begin(), version->end());
  if (DisplayWidth(text) > kVersionColumn) {
    // Cut at a character boundary.
    size_t keep = 0, chars = 0;
    // Each round takes one lead byte and then the UTF-8 continuation bytes after it (top bits 10),
    // so the cut cannot split a character. Three places are left for the dots: a version of 40
    // ASCII letters keeps 29 of them and ends up 32 wide.
    while (keep < text.size() && chars < kVersionColumn - 3) {
      ++keep;
      while (keep < text.size() && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) ++keep;
      ++chars;
    }
    text = text.substr(0, keep) + "...";
  }
  return text.empty() ? "(empty)" : text;
}

// The worse of two exit codes: damage before a plain failure.
int Worse(int a, int b) { return a == kExitDamaged || b == kExitDamaged ? kExitDamaged : std::max(a, b); }

std::string SizeCell(const std::optional<uint64_t>& size) { return size ? std::to_string(*size) : "-"; }

void PrintTable(const DataDir& dir, const Section& section) {
  const KindInfo& info = Info(section.kind);
  const auto& entries = section.listing.entries;
  std::printf("%s: %zu %s%s\n", dir.Shown(section.kind).c_str(), entries.size(),
              entries.size() == 1 ? info.word : info.plural, entries.empty() ? "" : " (record sizes in bytes)");
  if (!entries.empty()) {
    std::vector<std::array<std::string, 4>> rows;
    rows.push_back({"ENTRY", "VERSION", "VCARD", "PHOTO"});
    for (size_t i = 0; i < entries.size(); ++i) {
      const EntryListing& e = entries[i];
      rows.push_back({ShownId(e.id) + (!e.damaged.empty()      ? " !"
                                       : e.unreachable.empty() ? ""
                                                               : " *"),
                      VersionCell(e, section.versions[i]), SizeCell(e.sizes[static_cast<size_t>(Record::kVcard)]),
                      SizeCell(e.sizes[static_cast<size_t>(Record::kPhoto)])});
    }
    std::array<size_t, 4> width{};
    for (const auto& row : rows) {
      for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], DisplayWidth(row[c]));
    }
    for (const auto& row : rows) {
      std::printf("  %s  %s  %s  %s\n", PadRight(row[0], width[0]).c_str(), PadRight(row[1], width[1]).c_str(),
                  PadLeft(row[2], width[2]).c_str(), PadLeft(row[3], width[3]).c_str());
    }
  }
  for (const EntryListing& e : entries) {
    if (!e.damaged.empty()) {
      std::printf("  ! %s: damaged: %s\n", ShownId(e.id).c_str(), e.damaged.c_str());
    } else if (!e.unreachable.empty()) {
      std::printf("  * %s: not reachable through the library: %s\n", ShownId(e.id).c_str(), e.unreachable.c_str());
    }
    if (!e.others.empty()) {
      std::string list;
      for (const std::string& other : e.others) list += (list.empty() ? "" : ", ") + Quoted(other);
      std::printf("  %s also holds %s (no record of the library)\n", ShownId(e.id).c_str(), list.c_str());
    }
  }
  if (!section.listing.root_others.empty()) {
    std::string list;
    for (const std::string& other : section.listing.root_others) {
      list += (list.empty() ? "" : ", ") + Quoted(other);
    }
    std::printf("  the root also holds %s (no entry)\n", list.c_str());
  }
}

// A missing record gives a default Json, which is no object, while an empty record gives an object
// with size 0. SectionJson relies on that difference before it adds the version's content.
Json RecordJson(const std::optional<uint64_t>& size) {
  if (!size) return Json();
  Json record = Json::MakeObject();
  record.set("size", *size);
  return record;
}

Json SectionJson(const DataDir& dir, const Section& section) {
  if (!section.present) return Json();
  Json file = Json::MakeObject();
  file.set("file", dir.Shown(section.kind));
  Json entries = Json::MakeArray();
  for (size_t i = 0; i < section.listing.entries.size(); ++i) {
    const EntryListing& e = section.listing.entries[i];
    Json entry = Json::MakeObject();
    entry.set("id", e.id);
    // A damaged entry counts as not reachable too; which of the two reasons applies is told by the
    // optional keys that follow.
    entry.set("reachable", e.unreachable.empty() && e.damaged.empty());
    if (!e.unreachable.empty()) entry.set("unreachable_because", e.unreachable);
    if (!e.damaged.empty()) entry.set("damaged", e.damaged);
    Json version = RecordJson(e.sizes[static_cast<size_t>(Record::kVersion)]);
    // The content is added when the library returned it. A version object with a size but neither
    // "text" nor "hex" is therefore a record that exists and was not read.
    if (version.is_object() && section.versions[i]) {
      const Bytes& bytes = *section.versions[i];
      if (IsPrintableText(bytes)) {
        version.set("text", std::string(bytes.begin(), bytes.end()));
      } else {
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        for (uint8_t b : bytes) {
          // High half first, two lowercase digits per byte: 0x4F becomes "4f".
          hex.push_back(kHex[b >> 4]);
          hex.push_back(kHex[b & 15]);
        }
        version.set("hex", hex);
      }
    }
    entry.set("version", std::move(version));
    entry.set("vcard", RecordJson(e.sizes[static_cast<size_t>(Record::kVcard)]));
    entry.set("photo", RecordJson(e.sizes[static_cast<size_t>(Record::kPhoto)]));
    Json others = Json::MakeArray();
    for (const std::string& other : e.others) others.push(other);
    entry.set("others", std::move(others));
    entries.push(std::move(entry));
  }
  file.set("entries", std::move(entries));
  Json others = Json::MakeArray();
  for (const std::string& other : section.listing.root_others) others.push(other);
  file.set("others", std::move(others));
  return file;
}

// Reads the version of every entry that has one, once the listing is in; what the library
// cannot give is said on stderr and worsens *code.
void ReadVersions(const DataDir& dir, const std::string& shown, Section* section, int* code) {
  auto has_version = [](const EntryListing& e) {
    return e.unreachable.empty() && e.damaged.empty() && e.sizes[static_cast<size_t>(Record::kVersion)];
  };
  const std::vector<EntryListing>& entries = section->listing.entries;
  if (std::none_of(entries.begin(), entries.end(), has_version)) return;
  std::vector<std::pair<size_t, int32_t>> unread;  // by entry: the library's answer
  {
    RecordStore store(dir, section->kind);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!has_version(entries[i])) continue;
      Bytes version;
      const int32_t r = store.Read(Record::kVersion, entries[i].id, &version);
      if (r == 0) {
        section->versions[i] = std::move(version);
      } else {
        unread.emplace_back(i, r);
      }
    }
  }
  if (unread.empty()) return;
  // Asked once the store is gone: until then it holds the file itself.
  ThrowIfBusy(dir.File(section->kind), shown, " (the library answered -1)");
  for (const auto& [i, r] : unread) {
    const EntryListing& e = entries[i];
    const ReadFailure why = ExplainReadFailure(dir.File(section->kind).string(), e.name, Record::kVersion);
    std::fprintf(stderr, "persist: %s: reading the version of %s failed%s (the library answered %d)\n", shown.c_str(),
                 Quoted(e.id).c_str(), why.why.empty() ? "" : (": " + why.why).c_str(), r);
    *code = Worse(*code, why.code == kExitDamaged ? kExitDamaged : kExitFailed);
  }
}

// Lists the section's file, entries in id order, and says which entries are damaged.
void FillSection(const DataDir& dir, const std::string& shown, Section* section, int* code) {
  section->present = true;
  section->listing = ListEntries(dir.File(section->kind).string(), shown);
  std::sort(section->listing.entries.begin(), section->listing.entries.end(),
            [](const EntryListing& a, const EntryListing& b) { return a.id < b.id; });
  section->versions.resize(section->listing.entries.size());
  for (const EntryListing& e : section->listing.entries) {
    if (e.damaged.empty()) continue;
    std::fprintf(stderr, "persist: %s: entry %s cannot be read: damaged: %s\n", shown.c_str(), Quoted(e.id).c_str(),
                 e.damaged.c_str());
    *code = kExitDamaged;
  }
  ReadVersions(dir, shown, section, code);
}

void PrintSections(const DataDir& dir, const std::vector<Section>& sections, bool json) {
  if (json) {
    Json doc = Json::MakeObject();
    doc.set("dir", dir.shown);
    for (const Section& section : sections) doc.set(Info(section.kind).plural, SectionJson(dir, section));
    std::fputs(doc.Dump().c_str(), stdout);
    return;
  }
  bool first = true;
  for (const Section& section : sections) {
    if (!first) std::printf("\n");
    first = false;
    if (!section.present) {
      std::printf("%s: no such file\n", dir.Shown(section.kind).c_str());
      continue;
    }
    PrintTable(dir, section);
  }
}

}  // namespace

int RunList(const std::string& dir_arg, const std::string& which, bool json) {
  const DataDir dir = ParseDataDir(dir_arg);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir.absolute, ec)) {
    throw CliError(kExitError, dir.shown + ": no such folder");
  }
  std::vector<Section> sections;
  if (which.empty()) {
    sections = {Section(Kind::kUser), Section(Kind::kGroup)};
  } else {
    sections = {Section(KindFromWord(which))};
  }
  int code = kExitOk;
  bool any = false;
  for (Section& section : sections) {
    const std::string shown = dir.Shown(section.kind);
    // Without WHICH a folder may lack one of the two files; a file asked for must be there.
    if (which.empty() && !cfb::Env::Default()->Exists(dir.File(section.kind).string())) continue;
    VetCompoundFile(dir.File(section.kind), shown, Intent::kRead);
    any = true;
    FillSection(dir, shown, &section, &code);
  }
  if (!any) throw CliError(kExitError, dir.shown + ": holds neither user.dat nor qun.dat");
  PrintSections(dir, sections, json);
  return code;
}

}  // namespace persist_cli
