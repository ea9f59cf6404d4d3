// Where a commit's metadata copies go: the 4 KiB pages and write calls one record's rewrite costs
// the sync in an aged file, counted by the in-memory file, so the same in every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "cfb/testing/mem_env.h"
#include "support/vcard_records.h"

namespace cfb {
namespace {

using testing_support::EntryName;
using testing_support::kVcard;
using testing_support::Rewrite;

struct Cost {
  double pages, writes;
};

// Per rewrite, over 300 rewrites of an aged file of entries entries (added in a shuffled order,
// as a host's users come, in commits of 1,000, then 3,000 rewrites); with reopen each in a new
// object, as a host that opens the file for every call.
Cost RewriteCost(uint32_t entries, bool reopen) {
  MemEnv env;
  std::unique_ptr<CompoundFile> f;
  EXPECT_TRUE(CompoundFile::Create(&env, "f", Options{}, &f).ok());
  const std::vector<uint8_t> vcard(kVcard, 0x5A);
  std::vector<uint32_t> order(entries);
  for (uint32_t i = 0; i < entries; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  for (uint32_t j = 0; j < entries; ++j) {
    const uint32_t i = order[j];
    Storage s;
    Stream v;
    EXPECT_TRUE(f->Root().CreateStorage(EntryName(i), &s).ok());
    EXPECT_TRUE(s.CreateStream(u"vcard", &v).ok());
    EXPECT_TRUE(v.WriteAt(0, vcard.data(), vcard.size()).ok());
    if ((j + 1) % 1000 == 0 || j + 1 == entries) {
      EXPECT_TRUE(f->Commit().ok());
    }
  }
  std::mt19937 rng(5);
  for (uint32_t k = 0; k < 3000; ++k) Rewrite(f.get(), rng() % entries, uint8_t(k));
  const size_t aged_size = env.Contents("f").size();
  constexpr uint32_t kCommits = 300;
  env.SetCountingPages(true);
  env.TakeSyncCounts();
  uint64_t pages = 0, writes = 0;
  for (uint32_t k = 0; k < kCommits; ++k) {
    if (reopen) {
      f.reset();
      EXPECT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadWrite, Options{}, &f).ok());
    }
    Rewrite(f.get(), rng() % entries, uint8_t(k));
    // What the sync pushed: the writes since the sync before (the last commit's header among them).
    const std::vector<MemEnv::SyncCount> syncs = env.TakeSyncCounts();
    EXPECT_EQ(syncs.size(), 1u);
    for (const MemEnv::SyncCount& c : syncs) {
      pages += c.pages;
      writes += c.write_calls;
    }
  }
  env.SetCountingPages(false);
  f.reset();
  const std::vector<uint8_t> bytes = env.Contents("f");
  const CheckReport report = CheckBytes(bytes.data(), bytes.size(), CheckOptions{});
  EXPECT_TRUE(report.ok()) << report.problems.front();
  EXPECT_LE(bytes.size(), aged_size + (256u << 10)) << "grew from " << aged_size;
  return {double(pages) / kCommits, double(writes) / kCommits};
}

// The copies that find no free sector beside their old ones (FAT sectors above all, the DIFAT
// and the commit record) go out together in one run, in a range whose FAT sector changes anyway
// or the last run's; one by one they cost 12.1 pages and 11.2 write calls a commit here, 8.0
// and 8.7 with them (9.0 and 9.5 reopened each time).
TEST(CommitPages, ARewriteKeepsItsMetadataCopiesTogether) {
  struct Case {
    uint32_t entries;
    bool reopen;
    double most_pages, most_writes;
  };
  for (const Case c : {Case{3000, false, 8.5, 9.0}, Case{3000, true, 9.5, 10.0}}) {
    const Cost cost = RewriteCost(c.entries, c.reopen);
    std::printf("%u entries, reopened %d: %.2f pages, %.2f write calls a commit\n", c.entries, c.reopen, cost.pages,
                cost.writes);
    EXPECT_LE(cost.pages, c.most_pages) << c.entries << " entries, reopened " << c.reopen;
    EXPECT_LE(cost.writes, c.most_writes) << c.entries << " entries, reopened " << c.reopen;
  }
}

}  // namespace
}  // namespace cfb
