// Interop with other implementations of the format, both ways:
//  - files written by the npm package `cfb` (data/foreign, with a manifest of their trees and
//    stream hashes) open here with the same tree and bytes, and stay readable after a change;
//  - files this engine writes read in olefile (Debian's python3-olefile, strict mode) with the
//    tree, sizes and bytes the engine was given.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "cfb/env.h"
#include "support/json.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

namespace cfb {
namespace {

using testing_support::Json;
using testing_support::Sha256;
using testing_support::TempDir;
using testing_support::ToUtf8;

// --- Locations and tools ----------------------------------------------------------------------

std::filesystem::path DataDir() {
  // A set but empty CFB_TEST_DATA counts as not set. Otherwise the data directory is looked for
  // beside this source file, at the path the compiler was given for it.
  if (const char* d = std::getenv("CFB_TEST_DATA"); d != nullptr && *d != '\0') return d;
  return std::filesystem::path(__FILE__).parent_path() / "data";
}

std::filesystem::path DumpScript() {
  // Three steps up from the data directory: with cfb/tests/data the result is
  // tests/interop/olefile_dump.py next to cfb. A directory from CFB_TEST_DATA moves the script's
  // place along with it. lexically_normal folds the ".." parts as text, without looking at the
  // disk.
  return (DataDir() / ".." / ".." / ".." / "tests" / "interop" / "olefile_dump.py").lexically_normal();
}

constexpr const char* kPython = "/usr/bin/python3";

bool HaveOlefile() {
  // The static runs the import probe once per process, on the first call; later calls reuse the
  // answer. Both the module and the dump script must be there.
  static const bool have =
      std::system("/usr/bin/python3 -c 'import olefile' >/dev/null 2>&1") == 0 && std::filesystem::exists(DumpScript());
  return have;
}

// Inside single quotes the shell treats no character but the quote itself as special. So a quote
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A file that cannot be opened gives an empty string, not an error, so callers must check what
// they got.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs olefile_dump.py on path. Returns "" and fills *out, or the reason it failed.
std::string RunOlefileDump(const std::string& path, bool lenient, Json* out) {
  // The script's stderr goes to a file of its own: it cannot mix with the JSON on stdout, and it
  // can be quoted in the failure reason.
  TempDir tmp;
  std::string err_file = tmp / "stderr";
  std::string cmd = std::string(kPython) + " " + ShellQuote(DumpScript().string()) + (lenient ? " --lenient " : " ") +
                    ShellQuote(path) + " 2>" + ShellQuote(err_file);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // The pipe has been read to its end by now. pclose closes it and waits for the script, so
  // calling it sooner would cut the output off.
  int status = ::pclose(p);
  // pclose returns a wait status, not an exit code, so a script killed by a signal is caught here
  // too. The message prints the raw status: an exit code of 1 usually shows as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "olefile_dump.py failed (status " + std::to_string(status) + "): " + ReadText(err_file);
  }
  std::string error;
  if (!testing_support::ParseJson(text, out, &error)) return "bad JSON from olefile_dump: " + error;
  return "";
}

// --- Trees ------------------------------------------------------------------------------------

struct Node {
  // ReadEngineTree also stores "type N" for an entry that is neither, so that it shows up as a
  // difference instead of being dropped.
  std::string type;  // "storage" or "stream"
  // Stays 0 for storages in ReadEngineTree and Writer::Expected. Equality compares all three
  // fields, so a manifest or dump that gave a storage another size would differ.
  uint64_t size = 0;
  std::string sha256;  // streams only
  bool operator==(const Node&) const = default;
};

// Path below the root ("a/b/c") to element.
using Tree = std::map<std::u16string, Node>;

std::string Describe(const Node& n) {
  if (n.type != "stream") return n.type;
  // Twelve hex digits keep the message short; the comparison itself uses the whole digest.
  return "stream of " + std::to_string(n.size) + " bytes, sha256 " + n.sha256.substr(0, 12);
}

// Every difference between two trees, one per line; empty when they are equal.
std::string DiffTrees(const Tree& want, const Tree& got) {
  std::string out;
  for (const auto& [path, node] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      out += "  missing " + ToUtf8(path) + " (" + Describe(node) + ")\n";
    } else if (!(it->second == node)) {
      out += "  " + ToUtf8(path) + ": want " + Describe(node) + ", got " + Describe(it->second) + "\n";
    }
  }
  // Paths in both trees were compared above, so this pass only looks for those that want lacks.
  // Each differing path thus gets a single line.
  for (const auto& [path, node] : got) {
    if (want.count(path) == 0) out += "  unexpected " + ToUtf8(path) + " (" + Describe(node) + ")\n";
  }
  return out;
}

Tree TreeFromJson(const Json& entries) {
  Tree tree;
  for (const Json& e : entries.items) {
    Node n;
    n.type = e["type"].utf8();
    n.size = e["size"].u64();
    // The digest is read for streams only; a storage keeps the empty one, as in the trees it is
    // compared with.
    if (n.type == "stream") n.sha256 = e["sha256"].utf8();
    tree[e["path"].str] = n;
  }
  return tree;
}

// The engine's view of everything below storage, read through the public API.
Status ReadEngineTree(const Storage& storage, const std::u16string& prefix, Tree* tree) {
  std::vector<EntryInfo> children;
  Status s = storage.List(&children);
  if (!s.ok()) return s;
  for (const EntryInfo& info : children) {
    // An empty prefix means the top level, so paths have no leading slash: "a" at the root, then
    // "a/b" below it.
    std::u16string path = prefix.empty() ? info.name : prefix + u"/" + info.name;
    Node n;
    if (info.type == EntryType::kStorage) {
      n.type = "storage";
      Storage child;
      s = storage.OpenStorage(info.name, &child);
      if (!s.ok()) return s;
      s = ReadEngineTree(child, path, tree);
      if (!s.ok()) return s;
    } else if (info.type == EntryType::kStream) {
      n.type = "stream";
      Stream stream;
      s = storage.OpenStream(info.name, &stream);
      if (!s.ok()) return s;
      uint64_t size = 0;
      s = stream.Size(&size);
      if (!s.ok()) return s;
      // The size comes from two calls, the parent's listing and the open stream, and they must
      // agree before the bytes are read.
      if (size != info.size) {
        return Status(Code::kCorrupt, ToUtf8(path) + ": List and Size disagree on the size");
      }
      Sha256 sha;
      std::vector<char> buf(1 << 16);
      uint64_t offset = 0;
      // Reads until a call returns no bytes instead of stopping at size, so a stream that yields
      // too few or too many bytes is caught by the check after the loop. A 70000-byte stream takes
      // at least two reads with bytes in them, as the buffer holds 65536.
      for (;;) {
        size_t got = 0;
        s = stream.ReadAt(offset, buf.data(), buf.size(), &got);
        if (!s.ok()) return s;
        if (got == 0) break;
        sha.Update(buf.data(), got);
        offset += got;
      }
      if (offset != size) {
        return Status(Code::kCorrupt,
                      ToUtf8(path) + ": read " + std::to_string(offset) + " bytes of " + std::to_string(size));
      }
      n.size = size;
      n.sha256 = sha.HexDigest();
    } else {
      n.type = "type " + std::to_string(static_cast<int>(info.type));
    }
    (*tree)[path] = n;
  }
  return Status::Ok();
}

// Widens each char by itself, which is right for ASCII only; a multi-byte UTF-8 character would
// become several wrong units.
std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Deterministic bytes that differ between paths and between generations of one path.
std::string Content(const std::u16string& path, size_t size, uint32_t generation) {
  // An FNV-1a style hash over the path's UTF-16 units, with the generation mixed into the start
  // value, seeds a xorshift generator. No clock or random source is involved, so a failing run can
  // be repeated.
  uint32_t x = 2166136261u ^ generation;
  for (char16_t c : path) x = (x ^ c) * 16777619u;
  // Xorshift never leaves the state 0, and every byte would then be zero, just like the gap a
  // grown stream reads.
  if (x == 0) x = 1;
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Keeps the low 8 bits of each state. The size does not enter the seed, so a shorter content
    // is a prefix of a longer one with the same path and generation.
    out[i] = static_cast<char>(x);
  }
  return out;
}

// --- Foreign files ----------------------------------------------------------------------------

Json LoadManifest() {
  // Uses EXPECT, since gtest's ASSERT macros need a function that returns void. The check for an
  // empty list matters: the tests loop over the files and would otherwise pass without having
  // looked at one.
  Json manifest;
  std::string error;
  std::string text = ReadText(DataDir() / "foreign" / "manifest.json");
  EXPECT_TRUE(testing_support::ParseJson(text, &manifest, &error)) << error;
  EXPECT_FALSE(manifest["files"].items.empty()) << "no fixtures in " << DataDir() / "foreign";
  return manifest;
}

// The checker's findings on a file without their numbers: "FAT: entries # past the end...".
std::set<std::string> ProblemKinds(const std::string& path) {
  CheckOptions check;
  check.require_red_black = false;  // storages nobody changed keep the other writer's tree
  CheckReport report;
  Status s = CheckFile(Env::Default(), path, check, &report);
  EXPECT_TRUE(s.ok()) << s.ToString();
  // A set, so how often a kind occurs is lost on purpose: two findings that differ only in their
  // sector numbers become one.
  std::set<std::string> kinds;
  for (const std::string& p : report.problems) {
    std::string kind;
    for (char c : p) {
      bool digit = c >= '0' && c <= '9';
      if (!digit) {
        kind += c;
      } else if (kind.empty() || kind.back() != '#') {
        kind += '#';
      }
    }
    kinds.insert(kind);
  }
  return kinds;
}

// Checks one direction, that no file lies in the directory unlisted. A listed file that is missing
// fails in the tests that open each entry of the manifest.
TEST(ForeignFilesTest, ManifestCoversEveryFixture) {
  Json manifest = LoadManifest();
  std::vector<std::string> listed;
  for (const Json& f : manifest["files"].items) listed.push_back(f["file"].utf8());
  for (const auto& entry : std::filesystem::directory_iterator(DataDir() / "foreign")) {
    std::string name = entry.path().filename().string();
    if (name == "manifest.json") continue;
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name << " is not in the manifest";
  }
}

TEST(ForeignFilesTest, OpenWithTheManifestTreeAndBytes) {
  Json manifest = LoadManifest();
  for (const Json& f : manifest["files"].items) {
    std::string file = f["file"].utf8();
    SCOPED_TRACE(file);
    std::unique_ptr<CompoundFile> cf;
    // Opened read-only, as this is the fixture itself and not a copy.
    Status s = CompoundFile::Open(Env::Default(), (DataDir() / "foreign" / file).string(), OpenMode::kReadOnly,
                                  Options{}, &cf);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(cf->major_version(), f["major_version"].u64());
    EXPECT_EQ(cf->sector_size(), f["sector_size"].u64());
    EntryInfo root;
    ASSERT_TRUE(cf->Root().Stat(&root).ok());
    EXPECT_EQ(ToUtf8(root.name), f["root"]["name"].utf8());
    Tree got;
    s = ReadEngineTree(cf->Root(), u"", &got);
    ASSERT_TRUE(s.ok()) << s.ToString();
    std::string diff = DiffTrees(TreeFromJson(f["entries"]), got);
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// Keeps the dump tool honest: on files from an independent writer it must report what that
// writer put there.
TEST(ForeignFilesTest, OlefileDumpAgreesWithTheManifest) {
  if (!HaveOlefile()) GTEST_SKIP() << "/usr/bin/python3 cannot import olefile";
  Json manifest = LoadManifest();
  for (const Json& f : manifest["files"].items) {
    std::string file = f["file"].utf8();
    SCOPED_TRACE(file);
    Json dump;
    // Files of another writer are dumped with --lenient, unlike the engine's own files in
    // EngineWrittenTest.
    std::string error = RunOlefileDump((DataDir() / "foreign" / file).string(), true, &dump);
    ASSERT_EQ(error, "");
    EXPECT_EQ(dump["major_version"].u64(), f["major_version"].u64());
    EXPECT_EQ(dump["sector_size"].u64(), f["sector_size"].u64());
    std::string diff = DiffTrees(TreeFromJson(f["entries"]), TreeFromJson(dump["entries"]));
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// The first change to a storage written by another writer rebuilds its tree; the file must
// stay whole for the engine, its checker and olefile.
TEST(ForeignFilesTest, AChangedCopyStaysReadable) {
  Json manifest = LoadManifest();
  for (const Json& f : manifest["files"].items) {
    std::string file = f["file"].utf8();
    SCOPED_TRACE(file);
    TempDir dir;
    std::string path = dir / file;
    // The change is made to a copy. The fixture has to stay as it was, also because its findings
    // are the baseline for the checker comparison below.
    std::filesystem::copy_file(DataDir() / "foreign" / file, path);
    Tree want = TreeFromJson(f["entries"]);

    // Destroy the last element at the root (with what is below it) and add a large stream.
    std::u16string victim;
    // The map is ordered by path, so the last match wins: for "a", "a/b" and "c" the victim is
    // "c". Paths with a slash lie deeper and are passed over.
    for (const auto& [p, node] : want) {
      if (p.find(u'/') == std::u16string::npos) victim = p;
    }
    // A fixture with nothing at its root would leave no element to destroy.
    ASSERT_FALSE(victim.empty());
    {
      std::unique_ptr<CompoundFile> cf;
      Status s = CompoundFile::Open(Env::Default(), path, OpenMode::kReadWrite, Options{}, &cf);
      ASSERT_TRUE(s.ok()) << s.ToString();
      Storage root = cf->Root();
      s = root.DestroyElement(victim);
      ASSERT_TRUE(s.ok()) << s.ToString();
      Stream added;
      s = root.CreateStream(u"added here", &added);
      ASSERT_TRUE(s.ok()) << s.ToString();
      // 5000 bytes is above the 4096-byte mini stream cutoff, so the new stream goes into regular
      // sectors.
      std::string bytes = Content(u"added here", 5000, 0);
      s = added.WriteAt(0, bytes.data(), bytes.size());
      ASSERT_TRUE(s.ok()) << s.ToString();
      s = cf->Commit();
      ASSERT_TRUE(s.ok()) << s.ToString();
      for (auto it = want.begin(); it != want.end();) {
        // The slash in the prefix keeps siblings apart: with the victim "a", "a/b" goes but "ab"
        // stays. rfind from position 0 only tests for a prefix.
        bool below = it->first == victim || it->first.rfind(victim + u"/", 0) == 0;
        it = below ? want.erase(it) : std::next(it);
      }
      want[u"added here"] = Node{"stream", bytes.size(), Sha256::Of(bytes)};
    }

    // The writing object went out of scope with the block above, so this one has to take the tree
    // from the file.
    std::unique_ptr<CompoundFile> cf;
    Status s = CompoundFile::Open(Env::Default(), path, OpenMode::kReadOnly, Options{}, &cf);
    ASSERT_TRUE(s.ok()) << s.ToString();
    Tree got;
    s = ReadEngineTree(cf->Root(), u"", &got);
    ASSERT_TRUE(s.ok()) << s.ToString();
    std::string diff = DiffTrees(want, got);
    EXPECT_TRUE(diff.empty()) << diff;
    cf.reset();

    // The change may not add any kind of fault the other writer's file did not have already
    // (untouched sectors keep that writer's leftovers, such as FAT entries past the end).
    std::set<std::string> before = ProblemKinds((DataDir() / "foreign" / file).string());
    // Compares kinds of findings, not their number or their sector numbers, which the change may
    // well shift.
    for (const std::string& kind : ProblemKinds(path)) {
      EXPECT_EQ(before.count(kind), 1u) << "new fault after the change: " << kind;
    }

    // Goes on instead of skipping the test: the engine's and the checker's results for this file
    // stand, and further files remain.
    if (!HaveOlefile()) continue;
    Json dump;
    std::string error = RunOlefileDump(path, true, &dump);
    ASSERT_EQ(error, "");
    diff = DiffTrees(want, TreeFromJson(dump["entries"]));
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// --- Files this engine writes -----------------------------------------------------------------

// Builds a file through the engine while keeping a model of what it should hold.
class Writer {
 public:
  Writer(std::string path, uint16_t version) : path_(std::move(path)) {
    Options options;
    options.major_version = version;
    Status s = CompoundFile::Create(Env::Default(), path_, options, &cf_);
    // EXPECT, because an ASSERT cannot return from a constructor. The caller asks ok() before it
    // goes on.
    EXPECT_TRUE(s.ok()) << s.ToString();
  }

  // Only fatal failures count here, and Check records non-fatal ones. A step that failed is
  // therefore seen through HasFailure(), not through ok().
  bool ok() const { return cf_ != nullptr && !::testing::Test::HasFatalFailure(); }

  void MakeStorage(const std::u16string& path) {
    Storage parent, out;
    std::u16string name;
    if (!Parent(path, &parent, &name)) return;
    Check(parent.CreateStorage(name, &out), "create storage", path);
    // Creating over an existing name replaces that element and all below it, so the old entries
    // leave the model first. MakeStream on "dir" drops "dir/g0" along with the old "dir".
    Forget(path);
    model_[path] = std::nullopt;
  }

  void MakeStream(const std::u16string& path, size_t size) {
    Storage parent;
    std::u16string name;
    if (!Parent(path, &parent, &name)) return;
    Stream stream;
    if (!Check(parent.CreateStream(name, &stream), "create stream", path)) return;
    Forget(path);
    // The counter moves with each write, so a stream made again under the same path gets other
    // bytes, and leftovers of the old one would change the digest.
    std::string bytes = Content(path, size, ++generation_);
    if (!bytes.empty()) Check(stream.WriteAt(0, bytes.data(), bytes.size()), "write", path);
    model_[path] = bytes;
  }

  // Sets the size; a grown stream reads zeros past its old end.
  void Resize(const std::u16string& path, size_t size) {
    Stream stream;
    if (!OpenStream(path, &stream)) return;
    Check(stream.SetSize(size), "set size", path);
    // path must be a stream in the model, as a storage has no string to resize. Shrinking cuts the
    // model's bytes; growing pads them with zeros, which is what the engine is expected to read
    // back.
    model_[path]->resize(size, '\0');
  }

  // Writes new bytes at offset, growing the stream if needed.
  void Overwrite(const std::u16string& path, size_t offset, size_t n) {
    Stream stream;
    if (!OpenStream(path, &stream)) return;
    std::string bytes = Content(path, n, ++generation_);
    Check(stream.WriteAt(offset, bytes.data(), n), "write", path);
    std::string& m = *model_[path];
    // Fills the gap with zeros before the bytes go in; replace needs an offset within the string.
    // With 10 bytes, an offset of 6000 and n of 100, the model grows to 6100 and bytes 10 to 5999
    // are zero.
    if (m.size() < offset + n) m.resize(offset + n, '\0');
    m.replace(offset, n, bytes);
  }

  void Destroy(const std::u16string& path) {
    Storage parent;
    std::u16string name;
    if (!Parent(path, &parent, &name)) return;
    Check(parent.DestroyElement(name), "destroy", path);
    Forget(path);
  }

  void Commit() { Check(cf_->Commit(), "commit", u""); }

  void Reopen() {
    // The commit comes first because closing rolls back what was not committed. The old object is
    // then released before the same path is opened again.
    Commit();
    cf_.reset();
    Check(CompoundFile::Open(Env::Default(), path_, OpenMode::kReadWrite, Options{}, &cf_), "reopen", u"");
  }

  void Close() {
    Commit();
    cf_.reset();
  }

  // Built from the model alone, without asking the engine, so it also works after Close and is an
  // independent answer to compare with.
  Tree Expected() const {
    Tree tree;
    for (const auto& [path, bytes] : model_) {
      if (bytes) {
        tree[path] = Node{"stream", bytes->size(), Sha256::Of(*bytes)};
      } else {
        tree[path] = Node{"storage", 0, ""};
      }
    }
    return tree;
  }

 private:
  // Records a failure without ending the test, and returns the result so that the caller can stop
  // before it uses a handle it did not get.
  bool Check(const Status& s, const char* what, const std::u16string& path) {
    EXPECT_TRUE(s.ok()) << what << " " << ToUtf8(path) << ": " << s.ToString();
    return s.ok();
  }

  // The storage that holds path, and the last name of path.
  bool Parent(const std::u16string& path, Storage* parent, std::u16string* name) {
    // No new failure is recorded here: a file that could not be created or opened has already been
    // reported.
    if (!cf_) return false;
    *parent = cf_->Root();
    size_t start = 0;
    // Opens one storage per slash. For "dir/sub/h0" it opens "dir", then "sub", and leaves "h0" as
    // the name; a path without a slash skips the loop and keeps the root as parent.
    for (size_t slash; (slash = path.find(u'/', start)) != std::u16string::npos; start = slash + 1) {
      Storage next;
      if (!Check(parent->OpenStorage(path.substr(start, slash - start), &next), "open storage", path)) {
        return false;
      }
      *parent = next;
    }
    *name = path.substr(start);
    return true;
  }

  bool OpenStream(const std::u16string& path, Stream* stream) {
    Storage parent;
    std::u16string name;
    return Parent(path, &parent, &name) && Check(parent.OpenStream(name, stream), "open", path);
  }

  // Drops path and everything below it from the model.
  void Forget(const std::u16string& path) {
    for (auto it = model_.begin(); it != model_.end();) {
      // Matches path itself or anything after path and a slash, so forgetting "dir" leaves a
      // sibling such as "dir2" alone.
      bool below = it->first == path || it->first.rfind(path + u"/", 0) == 0;
      it = below ? model_.erase(it) : std::next(it);
    }
  }

  std::string path_;
  // Null when the file could not be created, and again after Close.
  std::unique_ptr<CompoundFile> cf_;
  std::map<std::u16string, std::optional<std::string>> model_;  // nullopt: a storage
  // Shared by all paths and never set back, so no two writes in a scenario have the same
  // generation.
  uint32_t generation_ = 0;
};

// One byte below, at and above the 4096 cutoff, plus the empty and one-byte cases. 4097 bytes need
// one sector more than 4096 do: 9 instead of 8 at 512 bytes, 2 instead of 1 at 4096 bytes.
constexpr size_t kSizes[] = {0, 1, 100, 4095, 4096, 4097, 70000};

void SizesAcrossTheCutoff(Writer& w) {
  w.MakeStorage(u"nested");
  w.MakeStorage(u"nested/empty");
  for (size_t size : kSizes) {
    w.MakeStream(U16("s" + std::to_string(size)), size);
    w.MakeStream(U16("nested/s" + std::to_string(size)), size);
  }
}

void StreamsMoveAcrossTheCutoff(Writer& w) {
  w.MakeStream(u"grows", 100);
  w.MakeStream(u"shrinks", 70000);
  w.MakeStream(u"bounces", 4095);
  w.MakeStream(u"written past the end", 10);
  // Commits the starting layout, so the resizes that follow move streams that are already in the
  // file and not just pending ones.
  w.Commit();
  w.Resize(u"grows", 5000);
  w.Resize(u"shrinks", 100);
  w.Resize(u"bounces", 4096);
  w.Overwrite(u"written past the end", 6000, 100);  // a gap of zeros, then into regular sectors
  w.Commit();
  // Takes "bounces" back below the cutoff it had just reached. The next write starts 10 bytes
  // before the end of the 5000 bytes of "grows" and extends it to 7990.
  w.Resize(u"bounces", 4095);
  w.Overwrite(u"grows", 4990, 3000);
  w.Resize(u"shrinks", 0);
}

void ThousandSiblings(Writer& w) {
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "entry%04d", i);
    // Every seventh stream has 4100 to 5094 bytes and lies above the cutoff; the others have 0 to
    // 299 bytes, with 300, 600 and 900 giving empty ones.
    w.MakeStream(U16(name), static_cast<size_t>(i % 7 == 0 ? 4100 + i : i % 300));
  }
}

void DeletionsAndReplacements(Writer& w) {
  for (int i = 0; i < 60; ++i) {
    // Spreads the sizes over both sides of the cutoff: f0 is empty, f10 has 3970 bytes, f11 has
    // 4367, and f23 wraps round to 131.
    w.MakeStream(U16("f" + std::to_string(i)), static_cast<size_t>(i * 397 % 9000));
  }
  w.MakeStorage(u"dir");
  w.MakeStorage(u"dir/sub");
  for (int i = 0; i < 10; ++i) w.MakeStream(U16("dir/g" + std::to_string(i)), 300u * i);
  for (int i = 0; i < 3; ++i) w.MakeStream(U16("dir/sub/h" + std::to_string(i)), 5000);
  w.Commit();
  // Frees 20 streams spread among the others, f0, f3 and so on to f57. f1, f2 and f4 are not among
  // them and are still there for the steps below.
  for (int i = 0; i < 60; i += 3) w.Destroy(U16("f" + std::to_string(i)));
  w.Destroy(u"dir/sub");
  w.MakeStorage(u"f1");  // a stream replaced by a storage
  w.MakeStream(u"f1/in", 4096);
  w.MakeStream(u"f2", 7);  // a stream replaced by a stream
  // From here on the edits work on a tree loaded from the file, not on the one built in memory.
  w.Reopen();
  w.MakeStream(u"dir", 50);  // a storage and its children replaced by a stream
  for (int i = 100; i < 130; ++i) w.MakeStream(U16("f" + std::to_string(i)), 64);  // reuse
  w.Destroy(u"f4");
}

void NonAsciiNames(Writer& w) {
  const std::u16string names[] = {
      u"Ünïcödé",
      u"Ελληνικά",
      u"日本語のストリーム",
      u"emoji 😀 x",
      u"\u0005SummaryInformation",
      u"abcdefghijklmnopqrstuvwxyz01234",  // 31 units, the longest allowed
      u"ǅ title case",
      u"ß and ẞ",
      u"\uFF21 fullwidth",
  };
  w.MakeStorage(u"Ordner ä");
  size_t size = 10;
  for (const std::u16string& name : names) {
    w.MakeStream(name, size);
    // Each name is used twice, with 10 to 90 bytes at the root and 5010 to 5090 in the folder. No
    // two streams have the same size, so a lookup that finds the wrong name shows.
    w.MakeStream(u"Ordner ä/" + name, size + 5000);
    size += 10;
  }
}

struct Scenario {
  // Becomes part of the gtest test name, so it may hold only letters, digits and underscores, and
  // must be unique.
  const char* name;
  void (*steps)(Writer&);
};

// gtest finds this by argument lookup. Without it the parameter would be printed as raw bytes,
// with pointer values in them.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

constexpr Scenario kScenarios[] = {
    {"SizesAcrossTheCutoff", SizesAcrossTheCutoff},
    {"StreamsMoveAcrossTheCutoff", StreamsMoveAcrossTheCutoff},
    {"ThousandSiblings", ThousandSiblings},
    {"DeletionsAndReplacements", DeletionsAndReplacements},
    {"NonAsciiNames", NonAsciiNames},
};

class EngineWrittenTest : public testing::TestWithParam<std::tuple<Scenario, uint16_t>> {};

TEST_P(EngineWrittenTest, ReadsTheSameInOlefile) {
  const auto& [scenario, version] = GetParam();
  TempDir dir;
  std::string path = dir / "engine.cfb";
  Tree want;
  {
    Writer w(path, version);
    ASSERT_TRUE(w.ok());
    scenario.steps(w);
    w.Close();
    // A failed step leaves the model and the file apart, and every later difference would only
    // repeat that, so the test ends here.
    ASSERT_FALSE(HasFailure());
    want = w.Expected();
  }
  const uint32_t sector_size = version == 3 ? 512 : 4096;

  // The engine's own reading and checker first: a fault there explains an olefile mismatch.
  {
    std::unique_ptr<CompoundFile> cf;
    Status s = CompoundFile::Open(Env::Default(), path, OpenMode::kReadOnly, Options{}, &cf);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(cf->major_version(), version);
    EXPECT_EQ(cf->sector_size(), sector_size);
    Tree got;
    s = ReadEngineTree(cf->Root(), u"", &got);
    ASSERT_TRUE(s.ok()) << s.ToString();
    std::string diff = DiffTrees(want, got);
    EXPECT_TRUE(diff.empty()) << "engine:\n" << diff;
  }
  CheckReport report;
  // Runs with the default options, while ProblemKinds turns the red-black rule off for trees of
  // another writer.
  Status s = CheckFile(Env::Default(), path, CheckOptions{}, &report);
  ASSERT_TRUE(s.ok()) << s.ToString();
  std::string problems;
  for (const std::string& p : report.problems) problems += "  " + p + "\n";
  EXPECT_TRUE(report.ok()) << problems;

  // The skip comes after the engine's own checks, so these run on any machine, and a failure they
  // recorded still counts.
  if (!HaveOlefile()) GTEST_SKIP() << "/usr/bin/python3 cannot import olefile";
  Json dump;
  std::string error = RunOlefileDump(path, false, &dump);
  ASSERT_EQ(error, "");
  EXPECT_EQ(dump["major_version"].u64(), version);
  EXPECT_EQ(dump["sector_size"].u64(), sector_size);
  EXPECT_EQ(dump["mini_sector_size"].u64(), 64u);
  EXPECT_EQ(dump["mini_stream_cutoff"].u64(), 4096u);
  EXPECT_EQ(dump["root"]["name"].utf8(), "Root Entry");
  // The header's transaction signature names the engine's commit record; olefile notes any
  // value but zero there as a potential defect, and reads on.
  std::vector<std::string> issues;
  for (const Json& issue : dump["issues"].items)
    if (issue.utf8().find("transaction_signature") == std::string::npos) issues.push_back(issue.utf8());
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(issues.empty()) << issues.front();
  std::string diff = DiffTrees(want, TreeFromJson(dump["entries"]));
  EXPECT_TRUE(diff.empty()) << "olefile:\n" << diff;
  // Nothing here sets a class id, state bits or times, so none may appear.
  std::vector<const Json*> all = {&dump["root"]};
  // The pointers refer into dump, which must stay unchanged while they are used. The root is a
  // separate object there, so it was put in first.
  for (const Json& e : dump["entries"].items) all.push_back(&e);
  for (const Json* e : all) {
    EXPECT_EQ((*e)["clsid"].utf8(), "") << (*e)["path"].utf8();
    EXPECT_EQ((*e)["state_bits"].u64(), 0u) << (*e)["path"].utf8();
    EXPECT_EQ((*e)["creation_time"].u64(), 0u) << (*e)["path"].utf8();
    EXPECT_EQ((*e)["modification_time"].u64(), 0u) << (*e)["path"].utf8();
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, EngineWrittenTest,
                         testing::Combine(testing::ValuesIn(kScenarios), testing::Values<uint16_t>(3, 4)),
                         [](const testing::TestParamInfo<std::tuple<Scenario, uint16_t>>& p) {
                           // Five scenarios times two versions give ten tests, with names such as
                           // ThousandSiblings_v4.
                           return std::string(std::get<0>(p.param).name) + "_v" + std::to_string(std::get<1>(p.param));
                         });

// --- Test support -----------------------------------------------------------------------------

TEST(TestSupportTest, Sha256KnownAnswers) {
  EXPECT_EQ(Sha256::Of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256::Of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the length no longer fits in the first block.
  EXPECT_EQ(Sha256::Of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i % 251);
  Sha256 split;  // fed in pieces that straddle block boundaries
  // Pieces of 7 bytes do not line up with SHA-256's 64-byte blocks: the tenth covers bytes 63 to
  // 69 and crosses the first boundary. As 1000 is 142 times 7 plus 6, the last piece is cut to 6
  // bytes.
  for (size_t i = 0; i < bytes.size(); i += 7) {
    split.Update(bytes.data() + i, std::min<size_t>(7, bytes.size() - i));
  }
  EXPECT_EQ(split.HexDigest(), "4e4c294b331f7a2099a379bec34b9f9fc03dc46ab465d998f4d683da53487e6d");
}

}  // namespace
}  // namespace cfb
