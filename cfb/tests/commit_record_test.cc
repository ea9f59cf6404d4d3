// Commit records that the engine did not write as they are: a record tells the next commit what
// it may clear and whether it may skip its first sync, so one that lies, or belongs to another
// header, must cost neither a stream nor a sync.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "cfb/testing/fault_env.h"
#include "cfb/testing/mem_env.h"
#include "commit_record_bytes.h"
#include "malformed_cases.h"

namespace cfb {
namespace {

using cfbtest::RawCommitRecord;
using cfbtest::RecordRun;

constexpr char kPath[] = "f";
constexpr size_t kSector = 512;

// The streams of the file: mini and regular ones, in the root and in a storage.
const std::map<std::u16string, std::vector<uint8_t>>& Streams() {
  static const std::map<std::u16string, std::vector<uint8_t>> streams = {
      {u"vcard", cfbtest::Pattern(300, 1)},
      {u"photo", cfbtest::Pattern(5000, 2)},
      {u"s/vcard", cfbtest::Pattern(2176, 3)},
      {u"s/photo", cfbtest::Pattern(70000, 4)},
  };
  return streams;
}

Status Write(CompoundFile* cf, const std::u16string& path, const std::vector<uint8_t>& data) {
  Storage st = cf->Root();
  std::u16string name = path;
  const size_t slash = path.find(u'/');
  if (slash != std::u16string::npos) {
    Status s = st.OpenStorage(path.substr(0, slash), &st);
    if (s.code() == Code::kNotFound) s = cf->Root().CreateStorage(path.substr(0, slash), &st);
    if (!s.ok()) return s;
    name = path.substr(slash + 1);
  }
  Stream stream;
  Status s = st.CreateStream(name, &stream);
  if (s.ok()) s = stream.WriteAt(0, data.data(), data.size());
  return s;
}

std::vector<uint8_t> Read(CompoundFile* cf, const std::u16string& path) {
  Storage st = cf->Root();
  std::u16string name = path;
  const size_t slash = path.find(u'/');
  if (slash != std::u16string::npos) {
    if (!st.OpenStorage(path.substr(0, slash), &st).ok()) return {};
    name = path.substr(slash + 1);
  }
  Stream stream;
  uint64_t size = 0;
  if (!st.OpenStream(name, &stream).ok() || !stream.Size(&size).ok()) return {};
  std::vector<uint8_t> out(size);
  size_t got = 0;
  if (!stream.ReadAt(0, out.data(), out.size(), &got).ok() || got != size) return {};
  return out;
}

// An engine-written file of the streams above after a few commits, and what its header says.
struct Fixture {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> previous_header;  // the header of the commit before the last
  uint32_t record_sector = 0;
  uint32_t sectors = 0;       // in the file, header excluded
  uint32_t mini_sectors = 0;  // in the mini stream
};

Fixture MakeFixture() {
  MemEnv env;
  Fixture f;
  {
    std::unique_ptr<CompoundFile> cf;
    EXPECT_TRUE(CompoundFile::Create(&env, kPath, Options{}, &cf).ok());
    for (const auto& [path, data] : Streams()) EXPECT_TRUE(Write(cf.get(), path, data).ok());
    EXPECT_TRUE(cf->Commit().ok());
    // Replaced twice, so the record names freed units.
    EXPECT_TRUE(Write(cf.get(), u"photo", cfbtest::Pattern(5000, 9)).ok());
    EXPECT_TRUE(cf->Commit().ok());
    f.previous_header = env.Contents(kPath);
    f.previous_header.resize(512);
    EXPECT_TRUE(Write(cf.get(), u"photo", Streams().at(u"photo")).ok());
    EXPECT_TRUE(cf->Commit().ok());
  }
  f.bytes = env.Contents(kPath);
  EXPECT_TRUE(cfbtest::RecordSectorOf(f.bytes.data(), &f.record_sector)) << "the engine wrote no record";
  f.sectors = uint32_t(f.bytes.size() / kSector - 1);
  // The root entry, the first of the directory's first sector: its size is the mini stream's.
  uint32_t dir = 0;
  std::memcpy(&dir, f.bytes.data() + 0x30, 4);
  uint64_t root_size = 0;
  std::memcpy(&root_size, f.bytes.data() + (uint64_t(dir) + 1) * kSector + 0x78, 8);
  f.mini_sectors = uint32_t((root_size + 63) / 64);
  return f;
}

// One doctored record: how it is made from the engine's, and how many syncs the first commit
// after it must make (2 where the record tells nothing: one before the first write).
struct Doctoring {
  const char* name;
  std::function<void(const Fixture&, RawCommitRecord*)> edit;
  bool break_checksum;
  uint64_t first_commit_syncs;
};

// Every unit of the file, and past it, to be cleared: what a lying record would hand over.
std::vector<RecordRun> EveryUnit(const Fixture& f) {
  return {{0, f.sectors + 64, false, true}, {0, f.mini_sectors + 64, true, true}};
}

// Two commits over the file, as a host makes them: the first adds a stream, the second, in the
// same object, takes what the first released; the syncs of each are counted. Then every stream
// reads back.
std::vector<uint8_t> TwoCommits(const std::vector<uint8_t>& bytes, uint64_t syncs[2]) {
  MemEnv files;
  files.SetContents(kPath, bytes);
  FaultEnv env(&files);
  std::unique_ptr<CompoundFile> cf;
  EXPECT_TRUE(CompoundFile::Open(&env, kPath, OpenMode::kReadWrite, Options{}, &cf).ok());
  if (!cf) return {};
  EXPECT_TRUE(Write(cf.get(), u"added", cfbtest::Pattern(5000, 5)).ok());
  env.ResetCounters();
  EXPECT_TRUE(cf->Commit().ok());
  syncs[0] = env.counters().syncs;
  EXPECT_TRUE(Write(cf.get(), u"added2", cfbtest::Pattern(20000, 6)).ok());
  EXPECT_TRUE(Write(cf.get(), u"s/added", cfbtest::Pattern(1000, 7)).ok());
  env.ResetCounters();
  EXPECT_TRUE(cf->Commit().ok());
  syncs[1] = env.counters().syncs;
  cf.reset();

  EXPECT_TRUE(CompoundFile::Open(&files, kPath, OpenMode::kReadOnly, Options{}, &cf).ok());
  if (!cf) return {};
  for (const auto& [path, data] : Streams()) {
    EXPECT_TRUE(Read(cf.get(), path) == data) << std::string(path.begin(), path.end());
  }
  EXPECT_TRUE(Read(cf.get(), u"added") == cfbtest::Pattern(5000, 5));
  EXPECT_TRUE(Read(cf.get(), u"added2") == cfbtest::Pattern(20000, 6));
  EXPECT_TRUE(Read(cf.get(), u"s/added") == cfbtest::Pattern(1000, 7));
  const std::vector<uint8_t> after = files.Contents(kPath);
  CheckReport report = CheckBytes(after.data(), after.size(), CheckOptions{});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  return after;
}

// After two commits every stream reads as before, the file is sound and no larger than the same
// commits leave over the engine's own record, and the first commit syncs as often as the record
// allows (the second, after a record of this object's own, once).
TEST(CommitRecord, ADoctoredRecordCostsNoStreamAndNoSync) {
  const Fixture fixture = MakeFixture();
  ASSERT_GT(fixture.mini_sectors, 0u);
  uint64_t syncs[2] = {0, 0};
  const size_t reference_size = TwoCommits(fixture.bytes, syncs).size();
  ASSERT_EQ(syncs[0], 1u) << "over the engine's own record";
  ASSERT_EQ(syncs[1], 1u) << "over the engine's own record";
  const std::vector<Doctoring> rows = {
      // Hashes right: the record counts, and holds the live units, which stay untouched.
      {"live_units_listed_to_clear", [](const Fixture& f, RawCommitRecord* r) { r->runs = EveryUnit(f); }, false, 1},
      // Units past the end of the file or of the mini stream: nothing there to clear or reuse.
      {"runs_past_the_end",
       [](const Fixture& f, RawCommitRecord* r) {
         r->runs = {{f.sectors, 1000, false, true}, {f.mini_sectors, 1000, true, true}};
       },
       false, 1},
      // Records that tell nothing: the commit syncs before its first write, and clears nothing.
      {"bound_to_another_header",
       [](const Fixture& f, RawCommitRecord* r) {
         r->runs = EveryUnit(f);
         r->header_hash = cfbtest::HeaderHash(f.previous_header.data());
       },
       false, 2},
      {"checksum_wrong", [](const Fixture& f, RawCommitRecord* r) { r->runs = EveryUnit(f); }, true, 2},
  };
  for (const Doctoring& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bytes = fixture.bytes;
    uint8_t* record = bytes.data() + (uint64_t(fixture.record_sector) + 1) * kSector;
    RawCommitRecord r = cfbtest::DecodeRecordFields(record);
    ASSERT_EQ(r.header_hash, cfbtest::HeaderHash(bytes.data())) << "not the engine's record layout";
    row.edit(fixture, &r);
    const std::vector<uint8_t> doctored = cfbtest::EncodeCommitRecord(r, kSector);
    std::copy(doctored.begin(), doctored.end(), record);
    if (row.break_checksum) record[40] ^= 0x01;
    const size_t size = TwoCommits(bytes, syncs).size();
    EXPECT_EQ(syncs[0], row.first_commit_syncs);
    EXPECT_EQ(syncs[1], 1u);
    EXPECT_LE(size, reference_size) << "the file grew past what the commits need";
  }
}

}  // namespace
}  // namespace cfb
