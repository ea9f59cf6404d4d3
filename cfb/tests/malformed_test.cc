// The malformed-file table against the engine: every file is opened read-only and walked whole
// (every storage listed and opened, every stream read to its end), then opened read-write.
// Hostile files must give kCorrupt or kNotCompoundFile, lenient ones must read exactly, and no
// file may crash the engine, make it loop, or be changed by a failed open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "cfb/testing/fault_env.h"
#include "cfb/testing/mem_env.h"
#include "malformed_cases.h"

namespace cfb {
namespace {

using cfbtest::CfbBuilder;
using cfbtest::EngineExpect;
using cfbtest::MalformedCase;

constexpr char kPath[] = "malformed.cfb";

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

struct Element {
  EntryType type = EntryType::kEmpty;
  uint64_t size = 0;
  bool read = false;  // the stream was opened and read to its end
  std::vector<uint8_t> data;
};

struct Walk {
  Status status;        // the first error, at open or during the walk
  std::string runaway;  // set when the walk passed the bounds a sound reading of the file stays in
  std::map<std::u16string, Element> tree;
};

// Lists and opens everything below the root, breadth first, and reads every stream to its end. In
// storages of more than 256 children, only a sample of them is opened (all are listed).
Walk WalkAll(CompoundFile* cf, uint64_t file_size) {
  Walk w;
  const size_t kMaxElements = 300000;
  const size_t kMaxDepth = 1100;
  const uint64_t max_bytes = 2 * file_size + (1 << 20);
  uint64_t bytes = 0;
  struct Todo {
    Storage storage;
    std::u16string path;
    size_t depth;
  };
  std::vector<Todo> todo = {{cf->Root(), u"", 0}};
  std::vector<uint8_t> buf(1 << 16);
  while (!todo.empty()) {
    Todo t = todo.back();
    todo.pop_back();
    std::vector<EntryInfo> kids;
    w.status = t.storage.List(&kids);
    if (!w.status.ok()) return w;
    if (w.tree.size() + kids.size() > kMaxElements) {
      w.runaway = "more elements than the file can hold";
      return w;
    }
    for (size_t i = 0; i < kids.size(); ++i) {
      const EntryInfo& kid = kids[i];
      std::u16string path = t.path + u"/" + kid.name;
      Element& e = w.tree[path];
      e.type = kid.type;
      e.size = kid.size;
      bool open = kids.size() <= 256 || i % (kids.size() / 64) == 0 || i + 1 == kids.size();
      if (!open) continue;
      if (kid.type == EntryType::kStorage || kid.type == EntryType::kRoot) {
        if (t.depth + 1 > kMaxDepth) {
          w.runaway = "storages nested deeper than the file can hold";
          return w;
        }
        Storage child;
        w.status = t.storage.OpenStorage(kid.name, &child);
        if (!w.status.ok()) return w;
        todo.push_back({child, path, t.depth + 1});
      } else if (kid.type == EntryType::kStream) {
        Stream s;
        w.status = t.storage.OpenStream(kid.name, &s);
        if (!w.status.ok()) return w;
        uint64_t size = 0;
        w.status = s.Size(&size);
        if (!w.status.ok()) return w;
        for (;;) {
          size_t got = 0;
          w.status = s.ReadAt(e.data.size(), buf.data(), buf.size(), &got);
          if (!w.status.ok()) return w;
          e.data.insert(e.data.end(), buf.begin(), buf.begin() + got);
          bytes += got;
          if (bytes > max_bytes) {
            w.runaway = "read more bytes than the file holds";
            return w;
          }
          if (got < buf.size()) break;
        }
        e.read = true;
        if (e.data.size() != size) {
          w.runaway = "stream '" + Utf8(path) + "' has size " + std::to_string(size) + " but reads " +
                      std::to_string(e.data.size()) + " bytes";
          return w;
        }
      }
    }
  }
  return w;
}

Walk OpenAndWalk(MemEnv* env, OpenMode mode, std::unique_ptr<CompoundFile>* out) {
  Walk w;
  w.status = CompoundFile::Open(env, kPath, mode, Options{}, out);
  if (!w.status.ok()) return w;
  return WalkAll(out->get(), env->Contents(kPath).size());
}

bool IsFormatError(const Status& s) { return s.code() == Code::kCorrupt || s.code() == Code::kNotCompoundFile; }

// Differences between what the engine read and what the builder meant, one per line.
std::string CompareTree(const CfbBuilder& b, const Walk& w) {
  std::string diff;
  std::map<std::u16string, uint32_t> expected = b.Tree();
  for (const auto& [path, index] : expected) {
    const cfbtest::CfbEntry& e = b.entries[index];
    auto it = w.tree.find(path);
    if (it == w.tree.end()) {
      diff += "  missing " + Utf8(path) + "\n";
      continue;
    }
    const Element& got = it->second;
    EntryType type = e.type == cfbtest::kStorage ? EntryType::kStorage : EntryType::kStream;
    if (got.type != type) diff += "  " + Utf8(path) + ": wrong type\n";
    if (type != EntryType::kStream) continue;
    uint64_t size = b.header.major_version == 3 ? (e.size & 0xFFFFFFFF) : e.size;
    if (got.size != size) {
      diff += "  " + Utf8(path) + ": size " + std::to_string(got.size) + ", expected " + std::to_string(size) + "\n";
    }
    if (got.read && got.data != e.data) diff += "  " + Utf8(path) + ": wrong data\n";
  }
  for (const auto& [path, element] : w.tree) {
    if (!expected.count(path)) diff += "  unexpected " + Utf8(path) + "\n";
  }
  return diff;
}

const std::vector<MalformedCase>& Cases() {
  static const std::vector<MalformedCase> cases = cfbtest::MalformedCases();
  return cases;
}

// What the engine did with the cases whose outcome is left open, printed at the end.
std::map<std::string, std::string>& Outcomes() {
  static std::map<std::string, std::string> outcomes;
  return outcomes;
}

class MalformedTable : public ::testing::TestWithParam<size_t> {
 protected:
  // The fixture's name.
  virtual const char* Kind() const = 0;

  const MalformedCase& Case() const { return Cases()[GetParam()]; }

  static void TearDownTestSuite() {
    if (Outcomes().empty()) return;
    std::printf("Outcomes left open by the table:\n");
    for (const auto& [name, outcome] : Outcomes()) std::printf("  %-36s %s\n", name.c_str(), outcome.c_str());
    Outcomes().clear();
  }
};

class ReadOnly : public MalformedTable {
  const char* Kind() const override { return "ReadOnly"; }
};
class ReadWrite : public MalformedTable {
  const char* Kind() const override { return "ReadWrite"; }
};
class LenientChange : public MalformedTable {
  const char* Kind() const override { return "LenientChange"; }
};

TEST_P(ReadOnly, WalkEndsAsExpected) {
  const MalformedCase& c = Case();
  CfbBuilder b = c.make();
  MemEnv env;
  env.SetContents(kPath, b.Bytes());
  std::unique_ptr<CompoundFile> cf;
  Walk w = OpenAndWalk(&env, OpenMode::kReadOnly, &cf);
  ASSERT_EQ(w.runaway, "") << "the walk does not end: " << w.runaway;

  switch (c.engine) {
    case EngineExpect::kRefuse:
      EXPECT_FALSE(w.status.ok()) << "the engine read a hostile file without an error; what it read:\n"
                                  << CompareTree(b, w);
      if (!w.status.ok()) {
        EXPECT_TRUE(IsFormatError(w.status)) << w.status.ToString();
      }
      break;
    case EngineExpect::kRead:
      ASSERT_TRUE(w.status.ok()) << w.status.ToString();
      EXPECT_EQ(CompareTree(b, w), "");
      break;
    case EngineExpect::kRefuseOrRead:
      if (w.status.ok()) {
        EXPECT_EQ(CompareTree(b, w), "") << "the engine read the file, but not as written";
      } else {
        EXPECT_TRUE(IsFormatError(w.status)) << w.status.ToString();
      }
      Outcomes()[c.name] = w.status.ok() ? "read" : "refused: " + w.status.ToString();
      break;
    case EngineExpect::kSurvive: Outcomes()[c.name] = w.status.ok() ? "read" : "refused: " + w.status.ToString(); break;
  }
}

// Opened for writing, a malformed file stays as it was: the open fails, or a format error during
// the walk makes the engine refuse every change, and nothing is written.
TEST_P(ReadWrite, OpenLeavesTheBytes) {
  const MalformedCase& c = Case();
  CfbBuilder b = c.make();
  const std::vector<uint8_t> bytes = b.Bytes();
  MemEnv env;
  env.SetContents(kPath, bytes);
  {
    std::unique_ptr<CompoundFile> cf;
    Walk w = OpenAndWalk(&env, OpenMode::kReadWrite, &cf);
    ASSERT_EQ(w.runaway, "") << "the walk does not end: " << w.runaway;
    if (cf && IsFormatError(w.status)) {
      Storage root = cf->Root();
      Stream s;
      EXPECT_FALSE(root.CreateStream(u"added", &s).ok()) << "a change was accepted after " << w.status.ToString();
      cf->Commit().IgnoreError();  // refused or empty: what counts is that the file stays as it was
    }
  }
  EXPECT_TRUE(env.Contents(kPath) == bytes) << "the file changed";
}

// A change to a file read leniently is written strictly: afterwards the whole file checks clean,
// red-black trees included, and holds the old content and the new.
TEST_P(LenientChange, IsWrittenSoundly) {
  const MalformedCase& c = Case();
  CfbBuilder b = c.make();
  MemEnv env;
  env.SetContents(kPath, b.Bytes());
  std::vector<std::u16string> storages = {u""};
  for (const auto& [path, index] : b.Tree()) {
    if (b.entries[index].type == cfbtest::kStorage) storages.push_back(path);
  }
  const std::vector<uint8_t> added = cfbtest::Pattern(5000, 99);
  {
    std::unique_ptr<CompoundFile> cf;
    Status s = CompoundFile::Open(&env, kPath, OpenMode::kReadWrite, Options{}, &cf);
    ASSERT_TRUE(s.ok()) << s.ToString();
    for (const std::u16string& path : storages) {
      Storage st = cf->Root();
      for (size_t at = 1; at < path.size();) {
        size_t end = path.find(u'/', at);
        if (end == std::u16string::npos) end = path.size();
        Storage next;
        ASSERT_TRUE(st.OpenStorage(path.substr(at, end - at), &next).ok()) << Utf8(path);
        st = next;
        at = end + 1;
      }
      Stream stream;
      ASSERT_TRUE(st.CreateStream(u"added", &stream).ok()) << Utf8(path);
      ASSERT_TRUE(stream.WriteAt(0, added.data(), added.size()).ok());
    }
    s = cf->Commit();
    ASSERT_TRUE(s.ok()) << s.ToString();
  }
  std::vector<uint8_t> bytes = env.Contents(kPath);
  CheckReport report = CheckBytes(bytes.data(), bytes.size(), CheckOptions{});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;

  std::unique_ptr<CompoundFile> cf;
  Walk w = OpenAndWalk(&env, OpenMode::kReadOnly, &cf);
  ASSERT_EQ(w.runaway, "");
  ASSERT_TRUE(w.status.ok()) << w.status.ToString();
  for (const std::u16string& path : storages) {
    auto it = w.tree.find(path + u"/added");
    ASSERT_NE(it, w.tree.end()) << Utf8(path);
    if (it->second.read) {
      EXPECT_TRUE(it->second.data == added) << Utf8(path);
    }
    w.tree.erase(it);
  }
  EXPECT_EQ(CompareTree(b, w), "");
}

std::vector<size_t> CasesWhere(bool read) {
  std::vector<size_t> out;
  for (size_t i = 0; i < Cases().size(); ++i) {
    if ((Cases()[i].engine == EngineExpect::kRead) == read) out.push_back(i);
  }
  return out;
}

std::string CaseName(const ::testing::TestParamInfo<size_t>& p) { return Cases()[p.param].name; }

INSTANTIATE_TEST_SUITE_P(Table, ReadOnly, ::testing::Range<size_t>(0, Cases().size()), CaseName);
INSTANTIATE_TEST_SUITE_P(Table, ReadWrite, ::testing::ValuesIn(CasesWhere(false)), CaseName);
INSTANTIATE_TEST_SUITE_P(Table, LenientChange, ::testing::ValuesIn(CasesWhere(true)), CaseName);

// Sectors left marked as FAT or DIFAT sectors hold only space: the first commit that changes the
// FAT sector covering them frees them.
TEST(StaleMarks, AreFreedByTheNextChangeToTheirFatSector) {
  for (const char* name : {"stray_fatsect_mark", "stray_difsect_mark"}) {
    SCOPED_TRACE(name);
    auto it = std::find_if(Cases().begin(), Cases().end(), [&](const MalformedCase& c) { return c.name == name; });
    ASSERT_NE(it, Cases().end());
    MemEnv env;
    env.SetContents(kPath, it->make().Bytes());
    std::vector<uint8_t> bytes = env.Contents(kPath);
    ASSERT_EQ(CheckBytes(bytes.data(), bytes.size(), CheckOptions{}).stale_sectors, 1u);
    {
      std::unique_ptr<CompoundFile> cf;
      ASSERT_TRUE(CompoundFile::Open(&env, kPath, OpenMode::kReadWrite, Options{}, &cf).ok());
      Stream s;
      ASSERT_TRUE(cf->Root().CreateStream(u"added", &s).ok());
      const std::vector<uint8_t> data = cfbtest::Pattern(5000, 3);
      ASSERT_TRUE(s.WriteAt(0, data.data(), data.size()).ok());
      ASSERT_TRUE(cf->Commit().ok());
    }
    bytes = env.Contents(kPath);
    CheckReport report = CheckBytes(bytes.data(), bytes.size(), CheckOptions{});
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_EQ(report.stale_sectors, 0u);
  }
}

// Reads the stream at path ("/contacts/a") whole.
Status ReadPath(CompoundFile* cf, const std::u16string& path, std::vector<uint8_t>* out) {
  Storage st = cf->Root();
  size_t at = 1;
  for (size_t end; (end = path.find(u'/', at)) != std::u16string::npos; at = end + 1) {
    Storage next;
    Status s = st.OpenStorage(path.substr(at, end - at), &next);
    if (!s.ok()) return s;
    st = next;
  }
  Stream stream;
  Status s = st.OpenStream(path.substr(at), &stream);
  uint64_t size = 0;
  if (s.ok()) s = stream.Size(&size);
  if (!s.ok()) return s;
  out->assign(size_t(size), 0);
  size_t got = 0;
  s = stream.ReadAt(0, out->data(), out->size(), &got);
  if (s.ok() && got != size) return Status(Code::kCorrupt, "short read");
  return s;
}

// A change after damage to a chain: one stream of the root replaced or added, and committed.
struct ChainChange {
  const char* name;
  std::u16string stream;  // in the root
  size_t size;
};

const std::vector<ChainChange>& ChainChanges() {
  static const std::vector<ChainChange> changes = {
      {"new_small_stream", u"added", 100},
      {"new_large_stream", u"added", 5000},
      {"rewrite_photo", u"photo", 5000},
      {"rewrite_vcard", u"vcard", 300},
  };
  return changes;
}

// Makes the change through env and commits it; the first error, if any. *opened says whether the
// file opened for writing.
Status MakeChainChange(Env* env, const ChainChange& change, bool* opened) {
  std::unique_ptr<CompoundFile> cf;
  Status st = CompoundFile::Open(env, kPath, OpenMode::kReadWrite, Options{}, &cf);
  *opened = st.ok();
  if (!st.ok()) return st;
  Stream s;
  st =
      change.stream == u"added" ? cf->Root().CreateStream(change.stream, &s) : cf->Root().OpenStream(change.stream, &s);
  const std::vector<uint8_t> data = cfbtest::Pattern(change.size, 42);
  if (st.ok()) st = s.SetSize(0);
  if (st.ok()) st = s.WriteAt(0, data.data(), data.size());
  if (st.ok()) st = cf->Commit();
  return st;
}

// Every stream of b that neither the damage nor the change touched reads as b wrote it.
void ExpectIntactStreams(MemEnv* env, const CfbBuilder& b, const cfbtest::DamagedChainCase& c,
                         const ChainChange& change) {
  std::unique_ptr<CompoundFile> cf;
  Status open = CompoundFile::Open(env, kPath, OpenMode::kReadOnly, Options{}, &cf);
  ASSERT_TRUE(open.ok()) << open.ToString();
  const std::u16string written = u"/" + change.stream;
  for (const auto& [path, index] : b.Tree()) {
    if (b.entries[index].type != cfbtest::kStream || path == written) continue;
    if (std::find(c.damaged.begin(), c.damaged.end(), path) != c.damaged.end()) continue;
    std::vector<uint8_t> got;
    Status st = ReadPath(cf.get(), path, &got);
    EXPECT_TRUE(st.ok() && got == b.entries[index].data) << Utf8(path) << ": " << st.ToString();
  }
}

// Damage to a chain that reading alone may not notice, and a change after it: the change either
// fails or leaves every intact stream as it was, byte for byte, and the file never loses one.
// Damage that is corruption refuses the change, and the file keeps every byte.
TEST(DamagedChain, NoChangeTouchesAnIntactStream) {
  for (const cfbtest::DamagedChainCase& c : cfbtest::DamagedChainCases()) {
    for (const ChainChange& change : ChainChanges()) {
      SCOPED_TRACE(std::string(c.name) + ", " + change.name);
      cfbtest::Sample sample;
      CfbBuilder b = cfbtest::SampleFile(3, &sample);
      c.fault(b, sample);
      const std::vector<uint8_t> before = b.Bytes();
      MemEnv env;
      env.SetContents(kPath, before);
      bool opened = false;
      Status st = MakeChainChange(&env, change, &opened);
      ASSERT_TRUE(opened) << st.ToString();
      if (!st.ok()) {
        EXPECT_TRUE(IsFormatError(st) || st.code() == Code::kFailed) << st.ToString();
      }
      if (c.refuses_changes) {
        EXPECT_FALSE(st.ok()) << "a change was accepted";
        EXPECT_TRUE(env.Contents(kPath) == before) << "the file changed";
      }
      ExpectIntactStreams(&env, b, c, change);
    }
  }
}

// The same change, cut short by a crash after each of the writes it makes in the sound sample:
// whatever reached the file, what the damage left intact still reads. A change that went ahead
// would write over what the last commit needs before its header names anything new.
TEST(DamagedChain, ACrashDuringARefusedChangeLeavesTheLastCommit) {
  for (const ChainChange& change : ChainChanges()) {
    MemEnv sound_env;
    sound_env.SetContents(kPath, cfbtest::SampleFile(3).Bytes());
    FaultEnv counting(&sound_env);
    bool opened = false;
    ASSERT_TRUE(MakeChainChange(&counting, change, &opened).ok()) << change.name;
    const uint64_t writes = counting.counters().writes;
    ASSERT_GT(writes, 1u) << change.name;
    for (const cfbtest::DamagedChainCase& c : cfbtest::DamagedChainCases()) {
      if (!c.refuses_changes) continue;
      for (uint64_t n = 1; n <= writes; ++n) {
        SCOPED_TRACE(std::string(c.name) + ", " + change.name + ", crash after write " + std::to_string(n));
        cfbtest::Sample sample;
        CfbBuilder b = cfbtest::SampleFile(3, &sample);
        c.fault(b, sample);
        MemEnv env;
        env.SetContents(kPath, b.Bytes());
        {
          FaultEnv faults(&env);
          FaultEnv::Faults f;
          f.crash_after_writes = n;
          faults.SetFaults(f);
          MakeChainChange(&faults, change, &opened).IgnoreError();
        }
        ExpectIntactStreams(&env, b, c, change);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Random damage to sound files: whatever the engine makes of it, it ends, and a read-write open
// that fails or finds a format error writes nothing.
TEST(MalformedRandom, DamagedFilesNeverCrashOrHang) {
  std::mt19937 rng(7);
  const uint32_t interesting[] = {0,          1,          3,          0xFFFFFFFA, 0xFFFFFFFB, 0xFFFFFFFC,
                                  0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF, 0x7FFFFFFF, 5000};
  size_t refused = 0, read = 0;
  for (uint16_t major : {3, 4}) {
    const std::vector<uint8_t> sound = cfbtest::SampleFile(major).Bytes();
    for (int round = 0; round < 300; ++round) {
      std::vector<uint8_t> bytes = sound;
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < edits; ++k) {
        size_t at = (rng() % (bytes.size() / 4)) * 4;
        uint32_t v = rng() % 2 ? interesting[rng() % std::size(interesting)] : static_cast<uint32_t>(rng());
        memcpy(bytes.data() + at, &v, 4);
      }
      SCOPED_TRACE("version " + std::to_string(major) + ", round " + std::to_string(round));
      MemEnv env;
      env.SetContents(kPath, bytes);
      {
        std::unique_ptr<CompoundFile> cf;
        Walk w = OpenAndWalk(&env, OpenMode::kReadOnly, &cf);
        ASSERT_EQ(w.runaway, "");
        ++(w.status.ok() ? read : refused);
      }
      {
        std::unique_ptr<CompoundFile> cf;
        Walk w = OpenAndWalk(&env, OpenMode::kReadWrite, &cf);
        ASSERT_EQ(w.runaway, "");
      }
      ASSERT_TRUE(env.Contents(kPath) == bytes) << "the file changed without a commit";
    }
  }
  std::printf("damaged files: %zu refused, %zu read\n", refused, read);
}

}  // namespace
}  // namespace cfb
