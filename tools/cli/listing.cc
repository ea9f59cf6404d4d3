#include "listing.h"

#include <memory>

#include "cfb/compound_file.h"
#include "cfb/name.h"
#include "files.h"

namespace persist_cli {

FileListing ListEntries(const std::string& path, const std::string& shown) {
  std::unique_ptr<cfb::CompoundFile> file;
  cfb::Status s = cfb::CompoundFile::Open(cfb::Env::Default(), path, cfb::OpenMode::kReadOnly,
                                          cfb::Options(), &file);
  if (!s.ok()) ThrowStatus(shown, s);
  std::vector<cfb::EntryInfo> children;
  s = file->Root().List(&children);
  if (!s.ok()) ThrowStatus(shown, s);

  FileListing listing;
  for (const cfb::EntryInfo& child : children) {
    bool exact = true;
    const std::string utf8 = Utf16ToUtf8(child.name, &exact);
    if (child.type != cfb::EntryType::kStorage) {
      listing.root_others.push_back(utf8);
      continue;
    }
    EntryListing entry;
    entry.name = child.name;
    entry.id = utf8;
    if (!exact) {
      // Shown with its lone surrogates escaped, as no identifier's bytes can spell it.
      entry.id = ShownName(child.name);
      entry.unreachable = "its name holds lone surrogates that no identifier gives";
    } else if (utf8.find('@') != std::string::npos) {
      entry.unreachable = "its name holds '@', where the library cuts every identifier";
    }
    cfb::Storage storage;
    s = file->Root().OpenStorage(child.name, &storage);
    std::vector<cfb::EntryInfo> records;
    if (s.ok()) s = storage.List(&records);
    if (!s.ok()) ThrowStatus(shown + ": entry " + Quoted(utf8), s);
    for (const cfb::EntryInfo& record : records) {
      const std::optional<Record> kind =
          record.type == cfb::EntryType::kStream ? RecordOfStream(record.name) : std::nullopt;
      if (kind) {
        entry.sizes[static_cast<size_t>(*kind)] = record.size;
      } else {
        entry.others.push_back(Utf16ToUtf8(record.name) +
                               (record.type == cfb::EntryType::kStorage ? "/" : ""));
      }
    }
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

const EntryListing* FindEntry(const FileListing& listing, const std::string& entry_name) {
  const std::u16string wide = Utf8ToUtf16(entry_name);
  for (const EntryListing& entry : listing.entries) {
    if (cfb::CompareNames(entry.name, wide) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace persist_cli
