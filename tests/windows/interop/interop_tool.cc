// persist_interop: one side of the interop tests, built both for Linux (the library on our
// engine, and the engine itself for the structured-storage level) and for Windows (persist.dll on
// ole32, and ole32 itself). tests/windows/interop/interop_test.py runs both sides on the same
// cases and compares what they print.
//
//   persist_interop write-fixture DIR   writes the fixed set of records into DIR\data through the
//                                       library
//   persist_interop check-fixture DIR   reads them back through the library; prints every
//                                       difference and fails if there is one
//   persist_interop dump FILE...        the structured-storage tree of each FILE, one line per
//                                       element, after a line "== FILE"
//   persist_interop apply OPS DIR       runs the operations of the file OPS (library operations
//                                       on DIR\data, storage operations on DIR\stg.dat); prints
//                                       one result line per operation, then the dump of each
//                                       file after a line "== data/user.dat" (and so on)
//
// Identifiers and element names come in UTF-8 (hex-encoded in OPS). Through the library each
// identifier is handed over in this side's narrow code page: UTF-8 on Linux, the ANSI code page
// on Windows. At the structured-storage level names are UTF-16 on both sides.
//
// A dump line is "<path> <S|T> <size> <hash>": the path's names as UTF-16 units in hex, joined
// by "/", children sorted by their units; S for a storage, T for a stream with its size and the
// FNV-1a hash of its bytes. Elements whose names the format refuses are dumped as they are.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <objbase.h>
#else
#include "cfb/compound_file.h"
#include "cfb/env.h"
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "persist/local_data_storage_factory.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- text -----------------------------------------------------------------------------------

std::u16string utf16(const std::string& utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    char32_t cp = 0xFFFD;
    std::size_t n = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b >> 5) == 6 && i + 1 < utf8.size()) {
      cp = ((b & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
      n = 2;
    } else if ((b >> 4) == 14 && i + 2 < utf8.size()) {
      cp = ((b & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
      n = 3;
    } else if ((b >> 3) == 30 && i + 3 < utf8.size()) {
      cp = ((b & 0x07) << 18) | ((utf8[i + 1] & 0x3F) << 12) | ((utf8[i + 2] & 0x3F) << 6) | (utf8[i + 3] & 0x3F);
      n = 4;
    }
    i += n;
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string unitsHex(const std::u16string& name) {
  std::string out;
  char unit[8];
  for (char16_t u : name) {
    std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(u));
    out += unit;
  }
  return out.empty() ? "-" : out;
}

std::optional<std::string> fromHex(const std::string& hex) {
  if (hex == "-") return std::string();
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The identifier in this side's narrow code page; nothing when it has no exact form there.
std::optional<std::string> narrow(const std::string& utf8) {
#if defined(_WIN32)
  if (utf8.empty()) return std::string();
  const std::u16string units = utf16(utf8);
  const std::wstring wide(units.begin(), units.end());
  BOOL lossy = FALSE;
  const int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0, nullptr, &lossy);
  if (bytes <= 0 || lossy) return std::nullopt;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, out.data(), bytes, nullptr, &lossy);
  out.pop_back();
  return out;
#else
  return utf8;
#endif
}

std::string hashOf(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ull;
  }
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// The bytes of a record or stream of that length made from seed, the same on both sides.
Bytes payload(std::size_t length, std::uint32_t seed) {
  Bytes bytes(length + 1);  // never empty, so that the data pointer is never null
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed * 131 + i * 7 + (i >> 8) + (seed >> 3));
  }
  bytes.pop_back();
  return bytes;
}

// ---- the structured-storage level -----------------------------------------------------------

struct Child {
  std::u16string name;
  bool storage;
};

#if defined(_WIN32)

std::wstring wide(const std::u16string& name) { return std::wstring(name.begin(), name.end()); }
std::u16string fromWide(const wchar_t* name) {
  std::u16string out;
  for (; *name != 0; ++name) out.push_back(static_cast<char16_t>(*name));
  return out;
}

constexpr DWORD kReadWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// A storage element on ole32, in direct mode, as the library uses it.
class Element {
 public:
  Element() = default;
  Element(IStorage* s, bool readOnly) : s_(s), readOnly_(readOnly) {}
  Element(Element&& o) noexcept : s_(o.s_), readOnly_(o.readOnly_) { o.s_ = nullptr; }
  Element& operator=(Element&& o) noexcept {
    std::swap(s_, o.s_);
    std::swap(readOnly_, o.readOnly_);
    return *this;
  }
  ~Element() {
    if (s_ != nullptr) s_->Release();
  }
  explicit operator bool() const { return s_ != nullptr; }

  static Element createFile(const std::string& path) {
    IStorage* s = nullptr;
    StgCreateDocfile(wide(utf16(path)).c_str(), kCreate, 0, &s);
    return Element(s, false);
  }
  // Read-only opens share reading and change nothing; the operations open for writing.
  static Element openFile(const std::string& path, bool readOnly = false) {
    IStorage* s = nullptr;
    StgOpenStorage(wide(utf16(path)).c_str(), nullptr, readOnly ? STGM_READ | STGM_SHARE_DENY_WRITE : kReadWrite,
                   nullptr, 0, &s);
    return Element(s, readOnly);
  }
  Element openStorage(const std::u16string& name) const {
    IStorage* s = nullptr;
    s_->OpenStorage(wide(name).c_str(), nullptr, readOnly_ ? STGM_READ | STGM_SHARE_EXCLUSIVE : kReadWrite, nullptr, 0,
                    &s);
    return Element(s, readOnly_);
  }
  Element createStorage(const std::u16string& name) {
    IStorage* s = nullptr;
    s_->CreateStorage(wide(name).c_str(), kCreate, 0, 0, &s);
    return Element(s, false);
  }
  bool putStream(const std::u16string& name, const Bytes& data) {
    IStream* stream = nullptr;
    if (FAILED(s_->CreateStream(wide(name).c_str(), kCreate, 0, 0, &stream))) return false;
    ULONG written = 0;
    const HRESULT hr = stream->Write(data.data() == nullptr ? "" : static_cast<const void*>(data.data()),
                                     static_cast<ULONG>(data.size()), &written);
    stream->Release();
    return SUCCEEDED(hr) && written == data.size();
  }
  std::optional<Bytes> getStream(const std::u16string& name) const {
    IStream* stream = nullptr;
    if (FAILED(s_->OpenStream(wide(name).c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream))) {
      return std::nullopt;
    }
    STATSTG stat = {};
    std::optional<Bytes> out;
    if (SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME))) {
      Bytes bytes(static_cast<std::size_t>(stat.cbSize.QuadPart) + 1);
      ULONG read = 0;
      if (SUCCEEDED(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size() - 1), &read)) &&
          read == bytes.size() - 1) {
        bytes.pop_back();
        out = std::move(bytes);
      }
    }
    stream->Release();
    return out;
  }
  bool destroy(const std::u16string& name) { return SUCCEEDED(s_->DestroyElement(wide(name).c_str())); }
  std::optional<std::vector<Child>> children() const {
    IEnumSTATSTG* items = nullptr;
    if (FAILED(s_->EnumElements(0, nullptr, 0, &items))) return std::nullopt;
    std::vector<Child> out;
    STATSTG stat;
    ULONG got = 0;
    while (items->Next(1, &stat, &got) == S_OK && got == 1) {
      out.push_back({fromWide(stat.pwcsName), stat.type == STGTY_STORAGE});
      CoTaskMemFree(stat.pwcsName);
    }
    items->Release();
    return out;
  }
  bool commit() { return true; }

 private:
  IStorage* s_ = nullptr;
  bool readOnly_ = false;
};

#else  // the engine

// A storage element on our engine. Every change is committed at once, as direct mode would
// have it reach the file.
class Element {
 public:
  Element() = default;
  explicit operator bool() const { return file_ != nullptr; }

  static Element createFile(const std::string& path) {
    Element e;
    std::unique_ptr<cfb::CompoundFile> file;
    if (!cfb::CompoundFile::Create(cfb::Env::Default(), path, {}, &file).ok()) return e;
    e.root_ = std::shared_ptr<cfb::CompoundFile>(std::move(file));
    e.file_ = e.root_.get();
    e.storage_ = e.file_->Root();
    return e;
  }
  static Element openFile(const std::string& path, bool readOnly = false) {
    Element e;
    std::unique_ptr<cfb::CompoundFile> file;
    const cfb::OpenMode mode = readOnly ? cfb::OpenMode::kReadOnly : cfb::OpenMode::kReadWrite;
    if (!cfb::CompoundFile::Open(cfb::Env::Default(), path, mode, {}, &file).ok()) {
      return e;
    }
    e.root_ = std::shared_ptr<cfb::CompoundFile>(std::move(file));
    e.file_ = e.root_.get();
    e.storage_ = e.file_->Root();
    return e;
  }
  Element openStorage(const std::u16string& name) const {
    Element e;
    if (!storage_.OpenStorage(name, &e.storage_).ok()) return e;
    e.root_ = root_;
    e.file_ = file_;
    return e;
  }
  Element createStorage(const std::u16string& name) {
    Element e;
    if (!storage_.CreateStorage(name, &e.storage_).ok() || !commit()) return Element();
    e.root_ = root_;
    e.file_ = file_;
    return e;
  }
  bool putStream(const std::u16string& name, const Bytes& data) {
    cfb::Stream stream;
    const bool ok = storage_.CreateStream(name, &stream).ok() && stream.WriteAt(0, data.data(), data.size()).ok();
    if (!ok) file_->Revert();
    return ok && commit();
  }
  std::optional<Bytes> getStream(const std::u16string& name) const {
    cfb::Stream stream;
    std::uint64_t size = 0;
    if (!storage_.OpenStream(name, &stream).ok() || !stream.Size(&size).ok()) return std::nullopt;
    Bytes bytes(static_cast<std::size_t>(size));
    std::size_t got = 0;
    if (!stream.ReadAt(0, bytes.data(), bytes.size(), &got).ok() || got != bytes.size()) {
      return std::nullopt;
    }
    return bytes;
  }
  bool destroy(const std::u16string& name) { return storage_.DestroyElement(name).ok() && commit(); }
  std::optional<std::vector<Child>> children() const {
    std::vector<cfb::EntryInfo> entries;
    if (!storage_.List(&entries).ok()) return std::nullopt;
    std::vector<Child> out;
    for (const cfb::EntryInfo& e : entries) out.push_back({e.name, e.type == cfb::EntryType::kStorage});
    return out;
  }
  bool commit() {
    if (file_->Commit().ok()) return true;
    file_->Revert();
    return false;
  }

 private:
  std::shared_ptr<cfb::CompoundFile> root_;
  cfb::CompoundFile* file_ = nullptr;
  cfb::Storage storage_;
};

#endif

// Appends the dump lines of everything below element; false when a part cannot be read.
bool dumpTree(const Element& element, const std::string& prefix, std::vector<std::string>* lines) {
  std::optional<std::vector<Child>> children = element.children();
  if (!children) {
    lines->push_back(prefix + " unreadable");
    return false;
  }
  std::sort(children->begin(), children->end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  bool ok = true;
  for (const Child& child : *children) {
    const std::string path = prefix.empty() ? unitsHex(child.name) : prefix + "/" + unitsHex(child.name);
    if (child.storage) {
      lines->push_back(path + " S");
      const Element sub = element.openStorage(child.name);
      if (!sub) {
        lines->push_back(path + " unopenable");
        ok = false;
        continue;
      }
      ok = dumpTree(sub, path, lines) && ok;
    } else {
      const std::optional<Bytes> bytes = element.getStream(child.name);
      if (!bytes) {
        lines->push_back(path + " T unreadable");
        ok = false;
        continue;
      }
      lines->push_back(path + " T " + std::to_string(bytes->size()) + " " + hashOf(bytes->data(), bytes->size()));
    }
  }
  return ok;
}

// The tree's lines, or "unopenable".
std::vector<std::string> dumpFile(const std::string& path) {
  const Element root = Element::openFile(path, true);
  if (!root) return {"unopenable"};
  std::vector<std::string> lines;
  dumpTree(root, "", &lines);
  return lines;
}

// ---- the library ----------------------------------------------------------------------------

std::string joinPath(const std::string& dir, const std::string& name) {
#if defined(_WIN32)
  return dir + "\\" + name;
#else
  return dir + "/" + name;
#endif
}

// Both stores of one directory pair, each open or closed.
class Stores {
 public:
  explicit Stores(const std::string& dir) { LocalDataStorageFactory::instance()->init(dir, "data"); }

  // The common interface and the vcard operations of the store of that kind.
  struct View {
    IStorageCommon* common = nullptr;
    std::function<std::int32_t(const char*, void*)> readVcard;
    std::function<std::int32_t(const char*, const void*)> writeVcard;
    std::function<std::int32_t(const char*, void*, std::uint32_t*)> readPhoto;
    std::function<std::int32_t(const char*, const void*, std::uint32_t)> writePhoto;
    std::uint32_t vcardSize = 0;
  };

  bool open(const std::string& kind) {
    if (kind == "user") {
      users_ = LocalDataStorageFactory::instance()->createStorageUser();
      return static_cast<bool>(users_);
    }
    groups_ = LocalDataStorageFactory::instance()->createStorageQun();
    return static_cast<bool>(groups_);
  }
  void close(const std::string& kind) {
    if (kind == "user") {
      users_.reset();
    } else {
      groups_.reset();
    }
  }
  void closeAll() {
    users_.reset();
    groups_.reset();
  }

  std::optional<View> view(const std::string& kind) {
    if (kind == "user") {
      if (!users_) return std::nullopt;
      return makeView(users_.get(), USER_VCARD_SIZE);
    }
    if (!groups_) return std::nullopt;
    return makeView(groups_.get(), QUN_VCARD_SIZE);
  }

 private:
  template <class I>
  static View makeView(I* store, std::uint32_t vcardSize) {
    View v;
    v.common = store;
    v.readVcard = [store](const char* id, void* b) { return store->readVcard(id, b); };
    v.writeVcard = [store](const char* id, const void* d) { return store->writeVcard(id, d); };
    v.readPhoto = [store](const char* id, void* b, std::uint32_t* s) { return store->readPhoto(id, b, s); };
    v.writePhoto = [store](const char* id, const void* d, std::uint32_t s) { return store->writePhoto(id, d, s); };
    v.vcardSize = vcardSize;
    return v;
  }

  Sptr<IStorageUser> users_;
  Sptr<IStorageQun> groups_;
};

std::int32_t writeRecord(Stores::View& v, const std::string& record, const char* id, const Bytes& data) {
  const auto size = static_cast<std::uint32_t>(data.size());
  if (record == "version") return v.common->writeVersion(id, data.data(), size);
  if (record == "photo") return v.writePhoto(id, data.data(), size);
  return v.writeVcard(id, data.data());
}

// Reads with the given capacity into a buffer of capacity + 8 bytes of 0xEE; the result line
// covers the result, the size reported and the whole buffer (so also what was left untouched).
std::string readRecord(Stores::View& v, const std::string& record, const char* id, std::uint32_t capacity) {
  if (record == "vcard") capacity = v.vcardSize;
  Bytes buffer(capacity + 8, 0xEE);
  std::uint32_t size = capacity;
  std::int32_t rc = 0;
  if (record == "version") {
    rc = v.common->readVersion(id, buffer.data(), &size);
  } else if (record == "photo") {
    rc = v.readPhoto(id, buffer.data(), &size);
  } else {
    rc = v.readVcard(id, buffer.data());
    size = 0;  // readVcard reports no length
  }
  return std::to_string(rc) + " " + std::to_string(size) + " " + hashOf(buffer.data(), buffer.size());
}

// ---- the fixture ----------------------------------------------------------------------------

struct FixtureRecord {
  const char* kind;
  const char* record;
  const char* id;  // UTF-8
  std::size_t length;
  std::uint32_t seed;
};

// Identifiers whose characters every narrow code page of the tests has (ASCII, and Latin-1 in
// 1252), letter-case variants of one another, "@" forms, names of 31 units, records on both sides
// of the small-stream cutoff, empty records, and records replaced and removed again.
const FixtureRecord kFixture[] = {
    {"user", "version", "alice@example.org", 9, 1},
    {"user", "vcard", "Alice", USER_VCARD_SIZE, 2},  // the same entry as "alice"
    {"user", "photo", "ALICE@elsewhere", 70000, 3},  // and again
    {"user", "version", "bob", 0, 4},
    {"user", "photo", "bob", 4095, 5},
    {"user", "vcard", "bob", USER_VCARD_SIZE, 6},
    {"user", "photo", "carol", 4096, 7},
    {"user", "photo", "carol", 5, 8},  // replaces a regular stream by a small one
    {"user", "version", "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", 31, 9},
    {"user", "version", "jos\xC3\xA9", 4, 10},       // josé
    {"user", "photo", "M\xC3\xBCller", 100000, 11},  // Müller
    {"user", "version",
     "\xE2\x82\xAC"
     "uro",
     3, 12},  // €uro
    {"user", "version", "gone", 3, 13},
    {"qun", "vcard", "12345", QUN_VCARD_SIZE, 14},
    {"qun", "version", "12345@group", 12, 15},
    {"qun", "photo", "alice", 0, 16},  // another file: no clash with the user
    {"qun", "vcard",
     "\xC3\xB1"
     "and\xC3\xBA",
     QUN_VCARD_SIZE, 17},  // ñandú
    {"qun", "photo", "Big", 1 << 20, 18},
};
// Removed after writing, so the fixture also holds freed space.
const char* const kFixtureRemoved[] = {"gone"};

Bytes fixtureBytes(const FixtureRecord& r) { return payload(r.length, r.seed); }

int writeFixture(const std::string& dir) {
  Stores stores(dir);
  int failures = 0;
  for (const char* kind : {"user", "qun"}) {
    if (!stores.open(kind)) return 2;
    auto v = stores.view(kind);
    for (const FixtureRecord& r : kFixture) {
      if (std::strcmp(r.kind, kind) != 0) continue;
      const std::optional<std::string> id = narrow(r.id);
      if (!id || writeRecord(*v, r.record, id->c_str(), fixtureBytes(r)) != 0) {
        std::printf("write failed: %s %s %s\n", r.kind, r.record, r.id);
        ++failures;
      }
    }
    if (std::strcmp(kind, "user") == 0) {
      for (const char* id : kFixtureRemoved) {
        if (v->common->removeEntry(id) != 0) ++failures;
      }
    }
  }
  stores.closeAll();
  return failures == 0 ? 0 : 1;
}

int checkFixture(const std::string& dir) {
  Stores stores(dir);
  int failures = 0;
  int checked = 0;
  for (const char* kind : {"user", "qun"}) {
    if (!stores.open(kind)) return 2;
    auto v = stores.view(kind);
    // The last write of each record is what must be there, unless its entry was removed.
    for (std::size_t i = 0; i < std::size(kFixture); ++i) {
      const FixtureRecord& r = kFixture[i];
      if (std::strcmp(r.kind, kind) != 0) continue;
      bool later = false;
      for (std::size_t j = i + 1; j < std::size(kFixture); ++j) {
        later = later || (std::strcmp(kFixture[j].kind, r.kind) == 0 &&
                          std::strcmp(kFixture[j].record, r.record) == 0 && std::strcmp(kFixture[j].id, r.id) == 0);
      }
      for (const char* removed : kFixtureRemoved) later = later || std::strcmp(removed, r.id) == 0;
      if (later) continue;
      const std::optional<std::string> id = narrow(r.id);
      if (!id) return 2;
      const Bytes expected = fixtureBytes(r);
      const std::uint32_t capacity =
          std::strcmp(r.record, "vcard") == 0 ? v->vcardSize : static_cast<std::uint32_t>(expected.size());
      Bytes buffer(capacity + 8, 0xEE);
      std::uint32_t size = capacity;
      std::int32_t rc = 0;
      if (std::strcmp(r.record, "version") == 0) {
        rc = v->common->readVersion(id->c_str(), buffer.data(), &size);
      } else if (std::strcmp(r.record, "photo") == 0) {
        rc = v->readPhoto(id->c_str(), buffer.data(), &size);
      } else {
        rc = v->readVcard(id->c_str(), buffer.data());
      }
      ++checked;
      if (rc != 0 || size != expected.size() || !std::equal(expected.begin(), expected.end(), buffer.begin())) {
        std::printf("differs: %s %s %s: result %d, %u bytes\n", r.kind, r.record, r.id, static_cast<int>(rc),
                    static_cast<unsigned>(size));
        ++failures;
      }
    }
    if (std::strcmp(kind, "user") == 0) {
      for (const char* id : kFixtureRemoved) {
        char buffer[8];
        std::uint32_t size = sizeof buffer;
        ++checked;
        if (v->common->readVersion(id, buffer, &size) != -1) {
          std::printf("still there: %s\n", id);
          ++failures;
        }
      }
    }
  }
  stores.closeAll();
  std::printf("%d records checked, %d differ\n", checked, failures);
  return failures == 0 ? 0 : 1;
}

// ---- operations -----------------------------------------------------------------------------

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A storage path: names in UTF-8 hex, joined by "/".
std::optional<std::vector<std::u16string>> storagePath(const std::string& text) {
  std::vector<std::u16string> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const std::optional<std::string> name =
        fromHex(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (!name) return std::nullopt;
    names.push_back(utf16(*name));
    if (slash == std::string::npos) return names;
    start = slash + 1;
  }
}

class Runner {
 public:
  explicit Runner(const std::string& dir) : dir_(dir), stores_(dir) {}

  std::string run(const std::vector<std::string>& w) {
    const std::string& op = w[0];
    if (op == "lib-open") return stores_.open(w[1]) ? "ok" : "empty";
    if (op == "lib-close") {
      stores_.close(w[1]);
      return "ok";
    }
    if (op == "lib-write" || op == "lib-read" || op == "lib-remove") {
      auto v = stores_.view(w[1]);
      if (!v) return "closed";
      const std::size_t idAt = op == "lib-remove" ? 2 : 3;
      const std::optional<std::string> utf8 = fromHex(w[idAt]);
      if (!utf8) return "bad";
      const std::optional<std::string> id = narrow(*utf8);
      if (!id) return "unencodable";
      if (op == "lib-remove") return std::to_string(v->common->removeEntry(id->c_str()));
      if (op == "lib-read") return readRecord(*v, w[2], id->c_str(), std::stoul(w[4]));
      const std::size_t length = w[2] == "vcard" ? v->vcardSize : std::stoul(w[4]);
      return std::to_string(writeRecord(*v, w[2], id->c_str(), payload(length, std::stoul(w[5]))));
    }
    if (op == "stg-reopen") {
      stg_ = Element();
      stg_ = Element::openFile(joinPath(dir_, "stg.dat"));
      return stg_ ? "ok" : "fail";
    }
    if (!stg_) {
      stg_ = Element::createFile(joinPath(dir_, "stg.dat"));
      if (!stg_) return "nofile";
    }
    const std::optional<std::vector<std::u16string>> path = storagePath(w[1]);
    if (!path) return "bad";
    // Every storage on the way stays open: ole32 reverts the children of a storage released.
    std::vector<Element> chain;
    chain.reserve(path->size());
    Element* parent = &stg_;
    for (std::size_t i = 0; i + 1 < path->size(); ++i) {
      Element next = parent->openStorage((*path)[i]);
      if (!next) return "fail";
      chain.push_back(std::move(next));
      parent = &chain.back();
    }
    const std::u16string& name = path->back();
    if (op == "stg-mkdir") return parent->createStorage(name) ? "ok" : "fail";
    if (op == "stg-opendir") return parent->openStorage(name) ? "ok" : "fail";
    if (op == "stg-put") {
      return parent->putStream(name, payload(std::stoul(w[2]), std::stoul(w[3]))) ? "ok" : "fail";
    }
    if (op == "stg-get") {
      const std::optional<Bytes> bytes = parent->getStream(name);
      return bytes ? "ok " + std::to_string(bytes->size()) + " " + hashOf(bytes->data(), bytes->size()) : "fail";
    }
    if (op == "stg-rm") return parent->destroy(name) ? "ok" : "fail";
    if (op == "stg-ls") {
      Element storage = parent->openStorage(name);
      if (!storage) return "fail";
      std::optional<std::vector<Child>> children = storage.children();
      if (!children) return "fail";
      std::sort(children->begin(), children->end(), [](const Child& a, const Child& b) { return a.name < b.name; });
      std::string out = "ok";
      for (const Child& c : *children) out += " " + unitsHex(c.name) + (c.storage ? ":S" : ":T");
      return out;
    }
    return "unknown";
  }

  void finish() {
    stores_.closeAll();
    stg_ = Element();
  }

 private:
  std::string dir_;
  Stores stores_;
  Element stg_;
};

int apply(const std::string& opsFile, const std::string& dir) {
  std::ifstream in(opsFile);
  if (!in) return 2;
  Runner runner(dir);
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> w = words(line);
    if (w.empty() || w[0][0] == '#') continue;
    std::printf("%s\n", runner.run(w).c_str());
  }
  runner.finish();
  // The files as the operations left them.
  for (const char* name : {"data/user.dat", "data/qun.dat", "stg.dat"}) {
    std::string path = joinPath(dir, name);
#if defined(_WIN32)
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    if (!std::ifstream(path)) continue;
    std::printf("== %s\n", name);
    for (const std::string& dumped : dumpFile(path)) std::printf("%s\n", dumped.c_str());
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  _setmode(_fileno(stdout), _O_BINARY);  // plain "\n" line ends, as on Linux
#endif
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "write-fixture" && argc == 3) return writeFixture(argv[2]);
  if (command == "check-fixture" && argc == 3) return checkFixture(argv[2]);
  if (command == "dump" && argc >= 3) {
    for (int i = 2; i < argc; ++i) {
      std::printf("== %s\n", argv[i]);
      for (const std::string& line : dumpFile(argv[i])) std::printf("%s\n", line.c_str());
    }
    return 0;
  }
  if (command == "apply" && argc == 4) return apply(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: persist_interop write-fixture DIR | check-fixture DIR | dump FILE | "
               "apply OPS DIR\n");
  return 2;
}
