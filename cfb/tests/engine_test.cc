// The engine against a model: every change is checked by reading back, reopening and running the
// checker over the file's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "cfb/name.h"
#include "cfb/testing/mem_env.h"
#include "support/temp_dir.h"

namespace cfb {
namespace {

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return v;
}

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class EngineTest : public ::testing::Test {
 protected:
  void CreateFile(uint16_t version = 3) {
    cf_.reset();
    Options o;
    o.major_version = version;
    ASSERT_TRUE(CompoundFile::Create(&env_, "f", o, &cf_).ok());
  }
  void Reopen() {
    cf_.reset();
    Status s = CompoundFile::Open(&env_, "f", OpenMode::kReadWrite, Options{}, &cf_);
    ASSERT_TRUE(s.ok()) << s.ToString();
  }
  void ExpectSound() {
    std::vector<uint8_t> bytes = env_.Contents("f");
    CheckReport r = CheckBytes(bytes.data(), bytes.size(), CheckOptions{});
    for (const auto& p : r.problems) ADD_FAILURE() << p;
  }
  std::vector<uint8_t> ReadAll(Storage st, const std::u16string& name) {
    Stream s;
    Status status = st.OpenStream(name, &s);
    EXPECT_TRUE(status.ok()) << status.ToString();
    uint64_t size = 0;
    EXPECT_TRUE(s.Size(&size).ok());
    std::vector<uint8_t> out(size);
    size_t got = 0;
    status = s.ReadAt(0, out.data(), out.size(), &got);
    EXPECT_TRUE(status.ok()) << status.ToString();
    EXPECT_EQ(got, size);
    return out;
  }
  void WriteStream(Storage st, const std::u16string& name, const std::vector<uint8_t>& data) {
    Stream s;
    ASSERT_TRUE(st.CreateStream(name, &s).ok());
    ASSERT_TRUE(s.WriteAt(0, data.data(), data.size()).ok());
  }

  MemEnv env_;
  std::unique_ptr<CompoundFile> cf_;
};

TEST_F(EngineTest, StreamSizesAcrossTheCutoffRoundTrip) {
  for (uint16_t version : {3, 4}) {
    SCOPED_TRACE(version);
    CreateFile(version);
    const std::vector<size_t> sizes = {0, 1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 70000, 300000};
    Storage root = cf_->Root();
    for (size_t i = 0; i < sizes.size(); ++i) WriteStream(root, U("s" + std::to_string(i)), Pattern(sizes[i], i));
    ASSERT_TRUE(cf_->Commit().ok());
    ExpectSound();
    Reopen();
    for (size_t i = 0; i < sizes.size(); ++i)
      EXPECT_EQ(ReadAll(cf_->Root(), U("s" + std::to_string(i))), Pattern(sizes[i], i)) << sizes[i];
  }
}

TEST_F(EngineTest, UncommittedChangesAreDiscardedOnClose) {
  CreateFile();
  Storage root = cf_->Root();
  WriteStream(root, u"kept", Pattern(100, 1));
  ASSERT_TRUE(cf_->Commit().ok());
  WriteStream(root, u"dropped", Pattern(100, 2));
  Reopen();
  Stream s;
  EXPECT_TRUE(cf_->Root().OpenStream(u"kept", &s).ok());
  EXPECT_EQ(cf_->Root().OpenStream(u"dropped", &s).code(), Code::kNotFound);
}

TEST_F(EngineTest, ResizeMovesBetweenMiniAndRegular) {
  CreateFile();
  Storage root = cf_->Root();
  Stream s;
  ASSERT_TRUE(root.CreateStream(u"x", &s).ok());
  auto data = Pattern(5000, 3);
  ASSERT_TRUE(s.WriteAt(0, data.data(), 3000).ok());
  ASSERT_TRUE(s.WriteAt(3000, data.data() + 3000, 2000).ok());  // crosses the cutoff
  ASSERT_TRUE(cf_->Commit().ok());
  ExpectSound();
  EXPECT_EQ(ReadAll(root, u"x"), data);
  ASSERT_TRUE(s.SetSize(100).ok());  // back into the mini stream
  ASSERT_TRUE(s.SetSize(200).ok());  // grows with zeros
  ASSERT_TRUE(cf_->Commit().ok());
  ExpectSound();
  auto expect = std::vector<uint8_t>(data.begin(), data.begin() + 100);
  expect.resize(200, 0);
  Reopen();
  EXPECT_EQ(ReadAll(cf_->Root(), u"x"), expect);
}

TEST_F(EngineTest, NamesMatchWithoutRegardToCaseAndBadNamesAreRefused) {
  CreateFile();
  Storage root = cf_->Root(), child;
  ASSERT_TRUE(root.CreateStorage(u"Alice", &child).ok());
  Storage again;
  EXPECT_TRUE(root.OpenStorage(u"ALICE", &again).ok());
  EXPECT_TRUE(root.OpenStorage(u"\u00e9t\u00e9", &again).code() == Code::kNotFound);
  ASSERT_TRUE(root.CreateStorage(u"\u00e9t\u00e9", &child).ok());
  EXPECT_TRUE(root.OpenStorage(u"\u00c9T\u00c9", &again).ok());
  for (std::u16string bad : {std::u16string(), std::u16string(32, u'a'), std::u16string(u"a/b"),
                             std::u16string(u"a\\b"), std::u16string(u"a:b"), std::u16string(u"a!b")}) {
    Stream s;
    EXPECT_EQ(root.CreateStream(bad, &s).code(), Code::kInvalidArgument);
  }
  EXPECT_TRUE(root.CreateStorage(std::u16string(31, u'z'), &child).ok());
  ASSERT_TRUE(cf_->Commit().ok());
  ExpectSound();
}

// A name in a message is valid UTF-8 whatever its units: lone surrogates (also the units that
// stand for bytes of an ill-formed narrow name) and control characters show as escapes.
TEST_F(EngineTest, MessagesShowAnyNameAsValidUtf8) {
  CreateFile();
  Storage root = cf_->Root();
  const struct {
    std::u16string name;
    std::string shown;
  } cases[] = {
      {u"a\xD83D", "a\\uD83D"},  // a high surrogate alone
      {u"\xDE00"
       u"b",
       "\\uDE00b"},                             // a low surrogate alone
      {u"x\xDCE9", "x\\uDCE9"},                 // the unit Utf8ToUtf16 gives the byte 0xE9
      {u"\xD83D\xDE00!", "\xF0\x9F\x98\x80!"},  // a pair is one code point
      {u"t\x01", "t\\x01"},                     // a control character
  };
  for (const auto& c : cases) {
    for (bool refused_name : {false, true}) {
      Stream s;
      // An element that is not there, and (with a character the format refuses) a name that
      // cannot be.
      const std::u16string name = refused_name ? c.name + u"/" : c.name;
      const Status st = refused_name ? root.CreateStream(name, &s) : root.DestroyElement(name);
      ASSERT_FALSE(st.ok());
      bool exact = false;
      Utf8ToUtf16(st.message(), &exact);
      EXPECT_TRUE(exact) << "not UTF-8: " << st.ToString();
      EXPECT_NE(st.message().find("'" + c.shown), std::string::npos) << st.ToString();
    }
  }
}

TEST_F(EngineTest, ReplaceAndDestroyFreeContentAndZeroIt) {
  CreateFile();
  Storage root = cf_->Root(), user;
  ASSERT_TRUE(root.CreateStorage(u"u1", &user).ok());
  std::vector<uint8_t> secret(3000, 0xAB), photo(20000, 0xCD);
  WriteStream(user, u"vcard", secret);
  WriteStream(user, u"photo", photo);
  ASSERT_TRUE(cf_->Commit().ok());
  ASSERT_TRUE(root.DestroyElement(u"u1").ok());
  EXPECT_EQ(root.DestroyElement(u"u1").code(), Code::kNotFound);
  ASSERT_TRUE(cf_->Commit().ok());
  ExpectSound();
  // Until the next commit's sync the previous header may still be the one on disk, and it names
  // the freed content: that commit clears it, whatever it changes.
  Storage other;
  ASSERT_TRUE(root.CreateStorage(u"u2", &other).ok());
  ASSERT_TRUE(cf_->Commit().ok());
  auto bytes = env_.Contents("f");
  size_t ab = 0, cd = 0;
  for (uint8_t b : bytes) {
    ab += b == 0xAB;
    cd += b == 0xCD;
  }
  EXPECT_LT(ab, 64u) << "destroyed vcard bytes linger";
  EXPECT_LT(cd, 64u) << "destroyed photo bytes linger";
  // The old handle is gone.
  Stream s;
  EXPECT_EQ(user.OpenStream(u"vcard", &s).code(), Code::kReverted);
}

TEST_F(EngineTest, RewritingTheSameRecordsDoesNotGrowTheFile) {
  CreateFile();
  Storage root = cf_->Root();
  size_t size_after_warmup = 0;
  for (int round = 0; round < 60; ++round) {
    for (int i = 0; i < 20; ++i) {
      Storage u;
      ASSERT_TRUE(root.CreateStorage(U("user" + std::to_string(i)), &u).ok());
      WriteStream(u, u"vcard", Pattern(2176, round * 100 + i));
      WriteStream(u, u"photo", Pattern(9000, round * 100 + i));
      ASSERT_TRUE(cf_->Commit().ok());
    }
    if (round == 10) size_after_warmup = env_.Contents("f").size();
  }
  ExpectSound();
  EXPECT_LE(env_.Contents("f").size(), size_after_warmup * 5 / 4 + 65536);
}

TEST_F(EngineTest, ManySiblingsStayBalancedThroughInsertAndDelete) {
  CreateFile();
  Storage root = cf_->Root();
  const int n = 3000;
  for (int i = 0; i < n; ++i) {
    Storage s;
    Status st = root.CreateStorage(U("id" + std::to_string(i * 7919 % n)), &s);
    ASSERT_TRUE(st.ok()) << i << " " << st.ToString();
  }
  ASSERT_TRUE(cf_->Commit().ok());
  ExpectSound();
  for (int i = 0; i < n; i += 2) ASSERT_TRUE(root.DestroyElement(U("id" + std::to_string(i))).ok()) << i;
  ASSERT_TRUE(cf_->Commit().ok());
  ExpectSound();
  Reopen();
  std::vector<EntryInfo> list;
  ASSERT_TRUE(cf_->Root().List(&list).ok());
  EXPECT_EQ(list.size(), size_t(n / 2));
  for (int i = 1; i < n; i += 2) {
    Storage s;
    EXPECT_TRUE(cf_->Root().OpenStorage(U("id" + std::to_string(i)), &s).ok()) << i;
  }
}

TEST_F(EngineTest, GrowsPastOneHundredNineFatSectors) {
  CreateFile();
  Storage root = cf_->Root();
  // The header lists 109 FAT sectors, each covering 128 sectors (64 KiB). Up to just short of
  // that, then in steps of a quarter of a FAT sector, so that commits land at exactly 109, 110
  // (the first FAT that needs a DIFAT sector) and 111.
  auto fat_sectors = [&] {
    const std::vector<uint8_t> bytes = env_.Contents("f");
    return uint32_t(bytes[44]) | uint32_t(bytes[45]) << 8 | uint32_t(bytes[46]) << 16 | uint32_t(bytes[47]) << 24;
  };
  WriteStream(root, u"base", Pattern(104 << 16, 50));
  ASSERT_TRUE(cf_->Commit().ok());
  std::set<uint32_t> landed;
  for (int step = 0; fat_sectors() <= 111; ++step) {
    ASSERT_LT(step, 100) << "the FAT does not grow";
    const std::u16string name = U("step" + std::to_string(step));
    WriteStream(root, name, Pattern(16 << 10, 60 + step));
    ASSERT_TRUE(cf_->Commit().ok());
    const uint32_t n = fat_sectors();
    if (n < 109 || n > 111 || !landed.insert(n).second) continue;
    SCOPED_TRACE(std::to_string(n) + " FAT sectors");
    ExpectSound();
    Reopen();
    root = cf_->Root();
    EXPECT_EQ(ReadAll(root, u"base"), Pattern(104 << 16, 50));
    EXPECT_EQ(ReadAll(root, name), Pattern(16 << 10, 60 + step));
  }
  EXPECT_EQ(landed, (std::set<uint32_t>{109, 110, 111}));
  // Far past it, in one commit.
  for (int i = 0; i < 10; ++i) WriteStream(root, U("big" + std::to_string(i)), Pattern(1 << 20, i));
  ASSERT_TRUE(cf_->Commit().ok());
  ExpectSound();
  WriteStream(root, u"big3", Pattern(1000, 99));
  ASSERT_TRUE(root.DestroyElement(u"big5").ok());
  ASSERT_TRUE(cf_->Commit().ok());
  ExpectSound();
  Reopen();
  EXPECT_EQ(ReadAll(cf_->Root(), u"big9"), Pattern(1 << 20, 9));
  EXPECT_EQ(ReadAll(cf_->Root(), u"big3"), Pattern(1000, 99));
}

// A commit that moves FAT or DIFAT sectors may leave their old copies marked until a later commit
// changes the FAT sector that covers them. In a file whose DIFAT is a chain, with every commit from
// a new open (as a host makes them), the marks left behind stay few and the file does not grow.
TEST_F(EngineTest, SupersededFatCopiesAreReclaimedInAFileWithDifatSectors) {
  CreateFile();
  {
    Storage root = cf_->Root();
    // 18 MB: more FAT sectors than the header and one DIFAT sector list, so the DIFAT is a chain.
    for (int i = 0; i < 18; ++i) WriteStream(root, U("big" + std::to_string(i)), Pattern(1 << 20, i));
    for (int i = 0; i < 300; ++i) {
      Storage u;
      ASSERT_TRUE(root.CreateStorage(U("u" + std::to_string(i)), &u).ok());
      WriteStream(u, u"vcard", Pattern(2176, i));
    }
    ASSERT_TRUE(cf_->Commit().ok());
  }
  auto stale_marks = [&] {
    std::vector<uint8_t> bytes = env_.Contents("f");
    CheckReport r = CheckBytes(bytes.data(), bytes.size(), CheckOptions{});
    for (const auto& p : r.problems) ADD_FAILURE() << p;
    EXPECT_GE(r.difat_sectors, 2u);
    return r.stale_sectors;
  };
  std::mt19937 rng(5);
  size_t size_after_warmup = 0;
  for (int commit = 0; commit < 300; ++commit) {
    Reopen();
    Storage u;
    const int i = int(rng() % 300);
    ASSERT_TRUE(cf_->Root().OpenStorage(U("u" + std::to_string(i)), &u).ok());
    WriteStream(u, u"vcard", Pattern(2176, 1000 + commit));
    if (commit % 7 == 0)
      WriteStream(cf_->Root(), U("big" + std::to_string(commit % 4)), Pattern(5000 + commit, commit));
    ASSERT_TRUE(cf_->Commit().ok());
    if (commit == 50) size_after_warmup = env_.Contents("f").size();
  }
  const size_t marks = stale_marks();
  std::printf("stale marks %zu, size %zu after warm-up, %zu at the end\n", marks, size_after_warmup,
              env_.Contents("f").size());
  EXPECT_LE(marks, 64u);  // steady at about 40 from the 50th commit on
  EXPECT_LE(env_.Contents("f").size(), size_after_warmup * 5 / 4 + 65536);
  Reopen();
  EXPECT_EQ(ReadAll(cf_->Root(), u"big17"), Pattern(1 << 20, 17));
}

// What an object learned about a file is reused by the next open only while nobody else has
// changed the file in between.
TEST(EngineReopenTest, ChangesByAnotherWriterAreSeen) {
  testing_support::TempDir dir;
  const std::string path = dir / "f.dat";
  auto write = [&](const std::u16string& name, uint8_t fill, size_t n) {
    std::unique_ptr<CompoundFile> cf;
    ASSERT_TRUE(CompoundFile::Open(Env::Default(), path, OpenMode::kReadWrite, Options{}, &cf).ok());
    Storage root = cf->Root(), st;
    ASSERT_TRUE(root.CreateStorage(name, &st).ok());
    Stream s;
    ASSERT_TRUE(st.CreateStream(u"vcard", &s).ok());
    std::vector<uint8_t> data(n, fill);
    ASSERT_TRUE(s.WriteAt(0, data.data(), n).ok());
    ASSERT_TRUE(cf->Commit().ok());
  };
  auto read = [&](const std::u16string& name) {
    std::unique_ptr<CompoundFile> cf;
    EXPECT_TRUE(CompoundFile::Open(Env::Default(), path, OpenMode::kReadOnly, Options{}, &cf).ok());
    Storage st;
    Stream s;
    if (!cf || !cf->Root().OpenStorage(name, &st).ok() || !st.OpenStream(u"vcard", &s).ok())
      return std::vector<uint8_t>{};
    uint64_t size = 0;
    EXPECT_TRUE(s.Size(&size).ok());
    std::vector<uint8_t> out(size);
    size_t got = 0;
    EXPECT_TRUE(s.ReadAt(0, out.data(), out.size(), &got).ok());
    return out;
  };
  {
    std::unique_ptr<CompoundFile> cf;
    ASSERT_TRUE(CompoundFile::Create(Env::Default(), path, Options{}, &cf).ok());
  }
  for (int i = 0; i < 20; ++i) write(u"u" + std::u16string(1, char16_t(u'a' + i)), uint8_t(i), 2176);
  auto before = read(u"uc");
  // Another writer puts back an older image of the file behind this process's back.
  std::vector<char> old_image;
  {
    std::ifstream in(path, std::ios::binary);
    old_image.assign(std::istreambuf_iterator<char>(in), {});
  }
  write(u"uc", 0x77, 5000);
  EXPECT_EQ(read(u"uc"), std::vector<uint8_t>(5000, 0x77));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(old_image.data(), std::streamsize(old_image.size()));
  }
  EXPECT_EQ(read(u"uc"), before);
  write(u"uz", 0x55, 100);
  EXPECT_EQ(read(u"uc"), before);
  EXPECT_EQ(read(u"uz"), std::vector<uint8_t>(100, 0x55));
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  CheckReport r = CheckBytes(bytes.data(), bytes.size(), CheckOptions{});
  EXPECT_TRUE(r.ok()) << (r.problems.empty() ? "" : r.problems[0]);
}

// Files whose identity never changes, as on a file system that shows this process no change of
// times or size: an Env over another one that gives every file it opens the same identity.
class FixedIdentityEnv : public Env {
 public:
  FixedIdentityEnv(Env* base, std::string identity) : base_(base), identity_(std::move(identity)) {}
  Status Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) override {
    std::unique_ptr<File> file;
    Status s = base_->Open(path, mode, &file);
    if (s.ok()) *out = std::make_unique<FixedIdentityFile>(std::move(file), identity_);
    return s;
  }
  bool Exists(const std::string& path) override { return base_->Exists(path); }

 private:
  class FixedIdentityFile : public File {
   public:
    FixedIdentityFile(std::unique_ptr<File> base, std::string identity)
        : base_(std::move(base)), identity_(std::move(identity)) {}
    Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
      return base_->ReadAt(offset, buf, n, got);
    }
    Status WriteAt(uint64_t offset, const void* buf, size_t n) override { return base_->WriteAt(offset, buf, n); }
    Status Sync() override { return base_->Sync(); }
    Status Size(uint64_t* size) override { return base_->Size(size); }
    Status Truncate(uint64_t size) override { return base_->Truncate(size); }
    std::string Identity() override { return identity_; }
    bool IdentityIsRacy() override { return false; }

   private:
    std::unique_ptr<File> base_;
    const std::string identity_;
  };

  Env* const base_;
  const std::string identity_;
};

// Another writer of ours (another process: it shares nothing of what this one learned) commits to
// a file whose identity never changes, until the header is byte for byte the one this process
// saw: only the commit record's sequence number then tells the file changed, and the next open
// here reads the new bytes.
TEST(EngineReopenTest, ChangesThatBringTheHeaderBackAreSeen) {
  MemEnv files;  // its files have no identity: the other writer's opens learn and keep nothing
  FixedIdentityEnv here(&files, "fixed identity: ChangesThatBringTheHeaderBackAreSeen");
  {
    std::unique_ptr<CompoundFile> cf;
    ASSERT_TRUE(CompoundFile::Create(&files, "f", Options{}, &cf).ok());
    for (int i = 0; i < 6; ++i) {
      Storage st;
      ASSERT_TRUE(cf->Root().CreateStorage(U("u" + std::to_string(i)), &st).ok());
      Stream s;
      ASSERT_TRUE(st.CreateStream(u"vcard", &s).ok());
      const std::vector<uint8_t> card = Pattern(2176, i);
      ASSERT_TRUE(s.WriteAt(0, card.data(), card.size()).ok());
    }
    ASSERT_TRUE(cf->Commit().ok());
  }
  auto card = [](Env* env) {
    std::unique_ptr<CompoundFile> cf;
    Storage st;
    Stream s;
    std::vector<uint8_t> out(2176);
    size_t got = 0;
    if (!CompoundFile::Open(env, "f", OpenMode::kReadOnly, Options{}, &cf).ok() ||
        !cf->Root().OpenStorage(u"u3", &st).ok() || !st.OpenStream(u"vcard", &s).ok() ||
        !s.ReadAt(0, out.data(), out.size(), &got).ok() || got != out.size())
      return std::vector<uint8_t>{};
    return out;
  };
  // The other writer's n-th commit of a new card; the header it leaves.
  auto commit = [](MemEnv* env, int n) {
    std::unique_ptr<CompoundFile> cf;
    Storage st;
    Stream s;
    const std::vector<uint8_t> next = Pattern(2176, 100 + n);
    EXPECT_TRUE(CompoundFile::Open(env, "f", OpenMode::kReadWrite, Options{}, &cf).ok() &&
                cf->Root().OpenStorage(u"u3", &st).ok() && st.OpenStream(u"vcard", &s).ok() &&
                s.WriteAt(0, next.data(), next.size()).ok() && cf->Commit().ok());
    std::vector<uint8_t> header = env->Contents("f");
    header.resize(512);
    return header;
  };
  // Its commits place alike every time: a rehearsal on a copy finds a header that comes back.
  std::vector<std::vector<uint8_t>> headers;
  {
    MemEnv rehearsal;
    rehearsal.SetContents("f", files.Contents("f"));
    for (int n = 1; n <= 64; ++n) headers.push_back(commit(&rehearsal, n));
  }
  int first = 0;
  while (first < 64 && std::find(headers.begin() + first + 1, headers.end(), headers[first]) == headers.end()) ++first;
  ASSERT_LT(first, 64) << "no header comes back within 64 commits";
  int commits = 0;
  while (commits < first + 1) commit(&files, ++commits);
  // This process reads the file at that header, and keeps what it learned for its next open.
  ASSERT_EQ(card(&here), Pattern(2176, 100 + commits));
  std::vector<uint8_t> seen = files.Contents("f");
  seen.resize(512);
  const int before = commits;
  while (commit(&files, ++commits) != seen) ASSERT_LT(commits - before, 64) << "the header did not come back";
  std::printf("the header seen after commit %d came back at commit %d\n", before, commits);
  EXPECT_TRUE(card(&here) == Pattern(2176, 100 + commits))
      << "a stale view: the card of commit " << before << " or none";
}

// Another writer's names in another order (Wine folds case for ASCII only): every element is
// still found, and the first change puts the storage in the format's order.
TEST_F(EngineTest, StoragesOrderedAnotherWayAreReadAndRebuiltOnChange) {
  CreateFile();
  Storage root = cf_->Root(), st;
  for (const char16_t* name : {u"aaaa", u"bbbb", u"cccc", u"dddd", u"eeee"})
    ASSERT_TRUE(root.CreateStorage(name, &st).ok());
  ASSERT_TRUE(cf_->Commit().ok());
  cf_.reset();
  // Swap two names in place: the tree's shape stays, its order breaks.
  std::vector<uint8_t> bytes = env_.Contents("f");
  auto find = [&](const std::u16string& name) {
    std::vector<uint8_t> pattern;
    for (char16_t c : name) {
      pattern.push_back(uint8_t(c));
      pattern.push_back(0);
    }
    return std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end()) - bytes.begin();
  };
  auto a = find(u"aaaa"), e = find(u"eeee");
  ASSERT_LT(size_t(a), bytes.size());
  ASSERT_LT(size_t(e), bytes.size());
  std::swap_ranges(bytes.begin() + a, bytes.begin() + a + 8, bytes.begin() + e);
  env_.SetContents("f", bytes);
  Reopen();
  for (const char16_t* name : {u"aaaa", u"bbbb", u"cccc", u"dddd", u"eeee"}) {
    EXPECT_TRUE(cf_->Root().OpenStorage(name, &st).ok()) << std::string(name, name + 4);
  }
  std::vector<EntryInfo> list;
  ASSERT_TRUE(cf_->Root().List(&list).ok());
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list.front().name, u"aaaa");
  EXPECT_EQ(list.back().name, u"eeee");
  ASSERT_TRUE(cf_->Root().CreateStorage(u"ffff", &st).ok());
  ASSERT_TRUE(cf_->Commit().ok());
  ExpectSound();
}

// What lookups learned of an entry (its name, its type) answers the next lookups only while it
// holds: an element replaced by one of another kind is found as what it is now, and of two names
// that fold together in another writer's storage each spelling finds its own element.
TEST_F(EngineTest, LookupsAnswerForTheElementAsItIsNow) {
  CreateFile();
  Storage root = cf_->Root(), st;
  ASSERT_TRUE(root.CreateStorage(u"elem", &st).ok());
  ASSERT_TRUE(cf_->Commit().ok());
  Stream x;
  ASSERT_TRUE(root.OpenStorage(u"elem", &st).ok());
  ASSERT_TRUE(root.DestroyElement(u"elem").ok());
  ASSERT_TRUE(root.CreateStream(u"elem", &x).ok());
  EXPECT_EQ(root.OpenStorage(u"elem", &st).code(), Code::kNotFound) << "in the transaction";
  EXPECT_TRUE(root.OpenStream(u"elem", &x).ok());
  ASSERT_TRUE(cf_->Commit().ok());
  EXPECT_EQ(root.OpenStorage(u"elem", &st).code(), Code::kNotFound) << "after the commit";
  EXPECT_TRUE(root.OpenStream(u"elem", &x).ok());

  CreateFile();
  root = cf_->Root();
  for (const auto& [name, card] : {std::pair{u"abcd", 1}, {u"wxyz", 2}}) {
    ASSERT_TRUE(root.CreateStorage(name, &st).ok());
    WriteStream(st, u"card", Pattern(100, card));
  }
  ASSERT_TRUE(cf_->Commit().ok());
  cf_.reset();
  // Another writer's second spelling of "abcd".
  std::vector<uint8_t> bytes = env_.Contents("f");
  const std::vector<uint8_t> from = {'w', 0, 'x', 0, 'y', 0, 'z', 0}, to = {'A', 0, 'B', 0, 'C', 0, 'D', 0};
  auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  ASSERT_NE(at, bytes.end());
  std::copy(to.begin(), to.end(), at);
  env_.SetContents("f", bytes);
  Reopen();
  for (int pass = 0; pass < 2; ++pass) {  // the second on what the first learned
    for (const auto& [name, card] : {std::pair{u"ABCD", 2}, {u"abcd", 1}}) {
      ASSERT_TRUE(cf_->Root().OpenStorage(name, &st).ok()) << pass;
      EXPECT_EQ(ReadAll(st, u"card"), Pattern(100, card)) << pass << " " << std::string(name, name + 4);
    }
  }
}

// A random workload against a model of the tree, reopened and checked along the way.
TEST_F(EngineTest, RandomOperationsMatchAModel) {
  for (uint16_t version : {3, 4}) {
    CreateFile(version);
    std::map<std::string, std::map<std::string, std::vector<uint8_t>>> model;
    std::mt19937 rng(1234 + version);
    auto pick = [&](int n) { return int(rng() % n); };
    const std::vector<size_t> sizes = {0, 10, 64, 700, 4095, 4096, 5000, 12000};
    for (int step = 0; step < 1500; ++step) {
      std::string st = "st" + std::to_string(pick(12));
      std::string sm = "m" + std::to_string(pick(4));
      Storage root = cf_->Root(), s;
      int op = pick(10);
      if (op < 4) {  // write a whole stream
        if (!root.OpenStorage(U(st), &s).ok()) {
          ASSERT_TRUE(root.CreateStorage(U(st), &s).ok());
          model[st];
        }
        auto data = Pattern(sizes[pick(int(sizes.size()))] + pick(3), step);
        WriteStream(s, U(sm), data);
        model[st][sm] = data;
      } else if (op < 6) {  // partial write or resize of an existing stream
        if (!model.count(st) || !model[st].count(sm)) continue;
        ASSERT_TRUE(root.OpenStorage(U(st), &s).ok());
        Stream x;
        ASSERT_TRUE(s.OpenStream(U(sm), &x).ok());
        auto& m = model[st][sm];
        if (op == 4) {
          size_t off = pick(int(m.size()) + 100), n = pick(6000);
          auto data = Pattern(n, step + 7);
          ASSERT_TRUE(x.WriteAt(off, data.data(), n).ok());
          if (n) {
            if (m.size() < off + n) m.resize(off + n, 0);
            std::copy(data.begin(), data.end(), m.begin() + off);
          }
        } else {
          size_t n = pick(9000);
          ASSERT_TRUE(x.SetSize(n).ok());
          m.resize(n, 0);
        }
      } else if (op == 6) {  // destroy a storage
        Status d = root.DestroyElement(U(st));
        EXPECT_EQ(d.ok(), model.erase(st) == 1) << d.ToString();
      } else if (op == 7) {  // destroy a stream
        if (!root.OpenStorage(U(st), &s).ok()) continue;
        Status d = s.DestroyElement(U(sm));
        EXPECT_EQ(d.ok(), model[st].erase(sm) == 1);
      } else if (op == 8) {
        ASSERT_TRUE(cf_->Commit().ok());
      } else {
        ASSERT_TRUE(cf_->Commit().ok());
        ExpectSound();
        Reopen();
      }
      if (HasFailure()) return;
    }
    ASSERT_TRUE(cf_->Commit().ok());
    ExpectSound();
    Reopen();
    std::vector<EntryInfo> list;
    ASSERT_TRUE(cf_->Root().List(&list).ok());
    ASSERT_EQ(list.size(), model.size());
    for (auto& [st, streams] : model) {
      Storage s;
      ASSERT_TRUE(cf_->Root().OpenStorage(U(st), &s).ok());
      std::vector<EntryInfo> children;
      ASSERT_TRUE(s.List(&children).ok());
      EXPECT_EQ(children.size(), streams.size());
      for (auto& [name, data] : streams) EXPECT_EQ(ReadAll(s, U(name)), data) << st << "/" << name;
    }
  }
}

}  // namespace
}  // namespace cfb
