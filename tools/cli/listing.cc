/*
 * Reads data files through read-only compound files and reports what they hold or why a read
 * failed. ListEntries walks from the root to each entry's storage and on to its streams,
 * collecting plain data that no longer needs the file open; FindEntry searches that result.
 * ExplainReadFailure opens the file anew and retraces the read of one record to find the step that
 * fails.
 */
#include "listing.h"

#include <memory>

#include "cfb/compound_file.h"
#include "cfb/name.h"
#include "files.h"

namespace persist_cli {

// Failure to open the file or list its root throws; damage confined to one entry is noted in that
// entry and the walk goes on.
FileListing ListEntries(const std::string& path, const std::string& shown) {
  std::unique_ptr<cfb::CompoundFile> file;
  cfb::Status s = cfb::CompoundFile::Open(cfb::Env::Default(), path, cfb::OpenMode::kReadOnly, cfb::Options(), &file);
  if (!s.ok()) ThrowStatus(shown, s);
  std::vector<cfb::EntryInfo> children;
  s = file->Root().List(&children);
  if (!s.ok()) ThrowStatus(shown, s);

  FileListing listing;
  for (const cfb::EntryInfo& child : children) {
    bool exact = true;
    const std::string utf8 = Utf16ToUtf8(child.name, &exact);
    // Entries are the storages directly under the root; anything else there is only noted by name.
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
    // Opens by the name as stored, not by the converted text, so an entry that no identifier
    // reaches is still listed with its records.
    s = file->Root().OpenStorage(child.name, &storage);
    std::vector<cfb::EntryInfo> records;
    if (s.ok()) s = storage.List(&records);
    if (!s.ok()) {
      // A listed entry that cannot be opened or listed is damage in the file at that entry;
      // the other entries may still be sound.
      if (s.code() != cfb::Code::kCorrupt && s.code() != cfb::Code::kNotFound) {
        ThrowStatus(shown + ": entry " + Quoted(utf8), s);
      }
      entry.damaged = s.code() == cfb::Code::kNotFound ? "it is listed but cannot be opened" : Explain(s);
      listing.entries.push_back(std::move(entry));
      continue;
    }
    for (const cfb::EntryInfo& record : records) {
      // The type is tested before the name, so a storage named like a record lands among the
      // others, marked with a slash.
      const std::optional<Record> kind =
          record.type == cfb::EntryType::kStream ? RecordOfStream(record.name) : std::nullopt;
      if (kind) {
        entry.sizes[static_cast<size_t>(*kind)] = record.size;
      } else {
        entry.others.push_back(Utf16ToUtf8(record.name) + (record.type == cfb::EntryType::kStorage ? "/" : ""));
      }
    }
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

ReadFailure ExplainReadFailure(const std::string& path, const std::u16string& entry, Record record) {
  const auto failed = [](const cfb::Status& s) {
    ReadFailure f;
    f.code = s.code() == cfb::Code::kCorrupt ? kExitDamaged : s.code() == cfb::Code::kBusy ? kExitBusy : kExitFailed;
    f.why = s.code() == cfb::Code::kCorrupt ? "damaged: " + Explain(s) : Explain(s);
    return f;
  };
  std::unique_ptr<cfb::CompoundFile> file;
  cfb::Status s = cfb::CompoundFile::Open(cfb::Env::Default(), path, cfb::OpenMode::kReadOnly, cfb::Options(), &file);
  if (!s.ok()) return failed(s);
  cfb::Storage storage;
  s = file->Root().OpenStorage(entry, &storage);
  if (s.code() == cfb::Code::kNotFound) return ReadFailure{kExitFailed, "the entry is gone"};
  if (!s.ok()) return failed(s);
  std::vector<cfb::EntryInfo> records;
  s = storage.List(&records);
  if (!s.ok()) return failed(s);
  for (const cfb::EntryInfo& info : records) {
    // For an unknown stream RecordOfStream gives an empty optional, which equals no record, so it
    // is skipped too.
    if (info.type != cfb::EntryType::kStream || RecordOfStream(info.name) != record) continue;
    cfb::Stream stream;
    s = storage.OpenStream(info.name, &stream);
    uint64_t size = 0;
    if (s.ok()) s = stream.Size(&size);
    // The bytes are thrown away, as only the status matters. A stream of 150000 bytes takes three
    // reads when each returns all it can: 65536, 65536 and 18928.
    std::vector<uint8_t> buf(64 * 1024);
    for (uint64_t at = 0; s.ok() && at < size;) {
      size_t got = 0;
      s = stream.ReadAt(at, buf.data(), buf.size(), &got);
      // A read of nothing would leave at where it is and repeat forever, so it is turned into an
      // error.
      if (s.ok() && got == 0) s = cfb::Status(cfb::Code::kCorrupt, "the stream ends early");
      at += got;
    }
    // A default ReadFailure means that this time the whole record could be read.
    return s.ok() ? ReadFailure{} : failed(s);
  }
  return ReadFailure{kExitFailed, "the record is gone"};
}

// Matches with CompareNames instead of ==, so the format's own rule for equal names decides. The
// pointer leads into listing and must not outlive it.
const EntryListing* FindEntry(const FileListing& listing, const std::string& entry_name) {
  const std::u16string wide = Utf8ToUtf16(entry_name);
  for (const EntryListing& entry : listing.entries) {
    if (cfb::CompareNames(entry.name, wide) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace persist_cli
