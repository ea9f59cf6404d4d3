// What a host's commits cost the file over time: the space they leave behind, and the write calls
// and syncs of one record's rewrite. Counted by the in-memory file, so the same in every build.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "cfb/testing/fault_env.h"
#include "cfb/testing/mem_env.h"
#include "support/vcard_records.h"

namespace cfb {
namespace {

using testing_support::EntryName;
using testing_support::kVcard;
using testing_support::Rewrite;

// A file of n entries, each a storage with a "vcard" stream, written in commits of 1,000.
std::unique_ptr<CompoundFile> Populate(Env* env, uint32_t n, bool existing = false) {
  std::unique_ptr<CompoundFile> f;
  if (existing) {
    EXPECT_TRUE(CompoundFile::Open(env, "f", OpenMode::kReadWrite, Options{}, &f).ok());
  } else {
    EXPECT_TRUE(CompoundFile::Create(env, "f", Options{}, &f).ok());
  }
  const std::vector<uint8_t> vcard(kVcard, 0x5A);
  for (uint32_t i = 0; i < n; ++i) {
    Storage s;
    Stream v;
    EXPECT_TRUE(f->Root().CreateStorage(EntryName(i), &s).ok());
    EXPECT_TRUE(s.CreateStream(u"vcard", &v).ok());
    EXPECT_TRUE(v.WriteAt(0, vcard.data(), vcard.size()).ok());
    if ((i + 1) % 1000 == 0 || i + 1 == n) {
      EXPECT_TRUE(f->Commit().ok());
    }
  }
  return f;
}

TEST(CommitCost, RewritingTheSameRecordsKeepsTheFileNearItsLiveData) {
  MemEnv env;
  constexpr uint32_t kEntries = 1000;
  auto f = Populate(&env, kEntries);
  std::mt19937 rng(11);
  for (uint32_t k = 0; k < 20000; ++k) Rewrite(f.get(), rng() % kEntries, uint8_t(k));
  f.reset();
  const std::vector<uint8_t> bytes = env.Contents("f");
  // Live: the records, and for each entry two directory entries and the mini FAT entries of its
  // record; 64 KiB for the header, the FAT and what rounding leaves.
  const double live = kEntries * (kVcard + 2 * 128 + kVcard / 64 * 4) + 65536.0;
  EXPECT_LE(double(bytes.size()), 1.25 * live) << bytes.size() << " bytes for " << live << " live";
  const CheckReport report = CheckBytes(bytes.data(), bytes.size(), CheckOptions{});
  EXPECT_TRUE(report.ok()) << report.problems.front();
}

// The write calls of one record's rewrite in an aged file of entries entries, each commit taking
// exactly one sync, and the file not growing. With reopen, each rewrite runs in a new object,
// which knows nothing yet of where the file's free sectors are.
// With ballast, a stream of that many bytes comes first, so that the FAT needs a long DIFAT.
double WritesPerRewrite(uint32_t entries, bool reopen, size_t ballast = 0) {
  MemEnv files;
  FaultEnv env(&files);  // counts the calls
  std::unique_ptr<CompoundFile> f;
  if (ballast) {
    EXPECT_TRUE(CompoundFile::Create(&env, "f", Options{}, &f).ok());
    Stream big;
    EXPECT_TRUE(f->Root().CreateStream(u"ballast", &big).ok());
    const std::vector<uint8_t> zeros(ballast, 0);
    EXPECT_TRUE(big.WriteAt(0, zeros.data(), zeros.size()).ok());
    EXPECT_TRUE(f->Commit().ok());
    f.reset();
  }
  f = Populate(&env, entries, ballast != 0);
  std::mt19937 rng(5);
  for (uint32_t k = 0; k < 3000; ++k) Rewrite(f.get(), rng() % entries, uint8_t(k));  // an aged file
  constexpr uint32_t kCommits = 300;
  const size_t aged_size = files.Contents("f").size();
  env.ResetCounters();
  for (uint32_t k = 0; k < kCommits; ++k) {
    if (reopen) {  // each commit in a new object, as a host that opens the file for every call
      f.reset();
      EXPECT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadWrite, Options{}, &f).ok());
    }
    const uint64_t syncs = env.counters().syncs;
    Rewrite(f.get(), rng() % entries, uint8_t(k));
    EXPECT_EQ(env.counters().syncs, syncs + 1);
  }
  const uint64_t writes = env.counters().writes;  // the reopens read only
  f.reset();
  const std::vector<uint8_t> bytes = files.Contents("f");
  const CheckReport report = CheckBytes(bytes.data(), bytes.size(), CheckOptions{});
  EXPECT_TRUE(report.ok()) << report.problems.front();
  // Rewrites of records of one size leave the file as large as it was, give or take the few runs
  // its metadata rotates among.
  EXPECT_LE(bytes.size(), aged_size + (256u << 10)) << "grew from " << aged_size;
  return double(writes) / kCommits;
}

// At 3,000 entries the FAT needs a DIFAT sector, so every kind of metadata sector moves. Behind
// 96 MiB of ballast the DIFAT is 12 sectors, which a commit moves together in one run, also when
// every commit runs in a new object that knows nothing yet of the file's free space (there they
// went out one by one, scattered: 28.1 write calls a commit, against 19.9).
TEST(CommitCost, ARecordRewriteTakesFewWriteCallsAndOneSync) {
  struct Case {
    uint32_t entries;
    bool reopen;
    size_t ballast;
    double most;  // write calls per commit
  };
  for (const Case c : {Case{3000, false, 0, 20.0}, Case{3000, true, 96u << 20, 22.0}}) {
    const double writes = WritesPerRewrite(c.entries, c.reopen, c.ballast);
    // The format's floor is about 7 (data, mini FAT, directory, FAT, DIFAT, header, and clearing
    // what the commit before freed); each placement rule above it saves two or three.
    EXPECT_LE(writes, c.most) << c.entries << " entries, reopened " << c.reopen << ", ballast " << c.ballast;
    const std::string name = std::to_string(c.entries) + (c.ballast ? "_behind_ballast" : "");
    RecordProperty("writes_per_commit_" + name, std::to_string(writes));
    std::printf("%s: write calls per commit %.2f\n", name.c_str(), writes);
  }
}

// What a host's record write pushes to the disk at each sync, in an aged file of 10,000 entries,
// each write in a new object (the host opens the file for every call): a sync costs about one seek
// per run of adjacent pages and little per further page, so the pages per sync are what a power-safe
// commit costs beyond the device flush. A regression guard at what the engine reaches.
TEST(CommitCost, AHostRecordWritePushesFewPagesPerSync) {
  constexpr uint32_t kEntries = 10000, kCommits = 100;
  constexpr double kMostPages = 16.0, kMostWrites = 17.5;  // per sync, and write calls per commit
  MemEnv files;
  FaultEnv env(&files);  // counts the calls
  auto f = Populate(&env, kEntries);
  std::mt19937 rng(17);
  for (uint32_t k = 0; k < 1000; ++k) Rewrite(f.get(), rng() % kEntries, uint8_t(k));  // an aged file
  const size_t aged_size = files.Contents("f").size();
  auto host_write = [&](uint32_t k) {
    f.reset();
    ASSERT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadWrite, Options{}, &f).ok());
    Rewrite(f.get(), rng() % kEntries, uint8_t(k));
  };
  // A sync also pushes what the commit before wrote after its own: its header, at least.
  files.SetCountingPages(true);
  host_write(0);
  files.TakeSyncCounts();
  env.ResetCounters();
  for (uint32_t k = 1; k <= kCommits; ++k) host_write(k);
  const uint64_t writes = env.counters().writes;
  const std::vector<MemEnv::SyncCount> counts = files.TakeSyncCounts();
  files.SetCountingPages(false);
  ASSERT_EQ(counts.size(), kCommits);  // one sync per commit
  double pages = 0, runs = 0;
  for (const MemEnv::SyncCount& c : counts) {
    pages += double(c.pages);
    runs += double(c.runs);
  }
  pages /= kCommits;
  runs /= kCommits;
  const double writes_per_commit = double(writes) / kCommits;
  std::printf("10000 entries, host pattern: %.2f pages in %.2f runs per sync, %.2f write calls per commit\n", pages,
              runs, writes_per_commit);
  RecordProperty("pages_per_sync_10000", std::to_string(pages));
  EXPECT_LE(pages, kMostPages);
  EXPECT_LE(writes_per_commit, kMostWrites);
  f.reset();
  const std::vector<uint8_t> bytes = files.Contents("f");
  EXPECT_LE(bytes.size(), aged_size + (256u << 10)) << "grew from " << aged_size;
  const CheckReport report = CheckBytes(bytes.data(), bytes.size(), CheckOptions{});
  EXPECT_TRUE(report.ok()) << report.problems.front();
}

// The cache's bound is in bytes whatever the sector size: a version 4 file (4096-byte sectors)
// may not keep eight times as many bytes as a version 3 file.
TEST(CommitCost, TheCacheBoundIsInBytesForEverySectorSize) {
  MemEnv files;
  FaultEnv env(&files);  // counts the calls
  Options o;
  o.major_version = 4;
  o.cache_bytes = 64 << 10;  // 16 sectors of 4096 bytes
  std::unique_ptr<CompoundFile> f;
  ASSERT_TRUE(CompoundFile::Create(&env, "f", o, &f).ok());
  constexpr uint32_t kStorages = 1000;  // 32 entries a sector: 32 directory sectors
  for (uint32_t i = 0; i < kStorages; ++i) {
    Storage s;
    ASSERT_TRUE(f->Root().CreateStorage(EntryName(i), &s).ok());
  }
  ASSERT_TRUE(f->Commit().ok());
  f.reset();
  ASSERT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadOnly, o, &f).ok());
  auto look_up_all = [&] {
    for (uint32_t i = 0; i < kStorages; ++i) {
      Storage s;
      ASSERT_TRUE(f->Root().OpenStorage(EntryName(i), &s).ok());
    }
  };
  look_up_all();
  env.ResetCounters();
  look_up_all();
  // 32 directory sectors do not fit 64 KiB: the second pass reads some of them again.
  EXPECT_GT(env.counters().reads, 0u);
}

}  // namespace
}  // namespace cfb
