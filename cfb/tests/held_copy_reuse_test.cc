// A large record rewritten again and again: once a sync has made the last header durable, the
// new copy goes where the copy before the last one was, so only two copies ever take room in the
// file; what of that held copy is not taken is still cleared, and a fault part-way leaves the
// old record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "cfb/testing/fault_env.h"
#include "cfb/testing/mem_env.h"
#include "support/fault_sweep.h"

namespace cfb {
namespace {

using cfbtest::FaultSweep;

constexpr size_t kPhoto = size_t(16) << 20;

// The file's 512-byte blocks that hold only b: what is left of a record's data.
size_t Count(const std::vector<uint8_t>& bytes, uint8_t b) {
  size_t n = 0;
  for (size_t at = 0; at + 512 <= bytes.size(); at += 512)
    n += std::all_of(bytes.begin() + long(at), bytes.begin() + long(at) + 512, [b](uint8_t x) { return x == b; });
  return n;
}

void ExpectSound(const MemEnv& files) {
  auto bytes = files.Contents("f");
  CheckReport r = CheckBytes(bytes.data(), bytes.size(), CheckOptions{});
  for (const auto& p : r.problems) ADD_FAILURE() << p;
}

// The host's write of a photo: the stream replaced, its bytes in one call (chunk 0) or in
// chunks of the given size.
Status WritePhoto(CompoundFile& cf, uint8_t fill, size_t size = kPhoto, size_t chunk = 0) {
  Stream st;
  Status s = cf.Root().CreateStream(u"photo", &st);
  const std::vector<uint8_t> bytes(chunk ? chunk : size, fill);
  for (size_t at = 0; s.ok() && at < size; at += bytes.size())
    s = st.WriteAt(at, bytes.data(), std::min(bytes.size(), size - at));
  return s;
}

std::vector<uint8_t> ReadPhoto(CompoundFile& cf) {
  Stream st;
  EXPECT_TRUE(cf.Root().OpenStream(u"photo", &st).ok());
  std::vector<uint8_t> data(kPhoto + 1);
  size_t got = 0;
  EXPECT_TRUE(st.ReadAt(0, data.data(), data.size(), &got).ok());
  data.resize(got);
  return data;
}

// Rewrites of the photo, committed one after the other: from the second on, the file stays within
// 2.1 times the photo and each rewrite writes at most 1.1 times its bytes, also when the photo
// comes in chunks; the one extra sync comes only with a rewrite that takes the held copy, and a
// small commit after them syncs once.
TEST(HeldCopyReuseTest, RewritesKeepTwoCopiesAndWriteOne) {
  struct Row {
    const char* name;
    Options options;
    size_t chunk;
  };
  Options v4;
  v4.major_version = 4;
  const Row rows[] = {
      {"one write", Options{}, 0}, {"in chunks of 1 MiB", Options{}, size_t(1) << 20}, {"4096-byte sectors", v4, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemEnv files;
    FaultEnv env(&files);
    std::unique_ptr<CompoundFile> cf;
    ASSERT_TRUE(CompoundFile::Create(&env, "f", row.options, &cf).ok());
    uint8_t fill = 0;
    size_t settled = 0;  // the file's size once two copies are in it
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      fill = uint8_t(0x41 + i);
      env.ResetCounters();
      ASSERT_TRUE(WritePhoto(*cf, fill, kPhoto, row.chunk).ok());
      ASSERT_TRUE(cf->Commit().ok());
      const FaultEnv::Counters rewrite = env.counters();
      const size_t size = files.Contents("f").size();
      EXPECT_LE(double(size), 2.1 * kPhoto);
      // Nor does it creep: the FAT and DIFAT copies a rewrite moves take the room of the last ones.
      if (i == 3) settled = size;
      if (i > 3) {
        EXPECT_LE(size, settled + 4096);
      }
      EXPECT_LE(double(rewrite.bytes_written), 1.1 * kPhoto);
      // From the third write on, the last commit freed a copy: one sync before it is taken.
      EXPECT_EQ(rewrite.syncs, i >= 2 ? 2u : 1u);
      if (HasFailure()) return;
    }
    env.ResetCounters();
    Storage small;
    ASSERT_TRUE(cf->Root().CreateStorage(u"small", &small).ok());
    ASSERT_TRUE(cf->Commit().ok());
    EXPECT_EQ(env.counters().syncs, 1u);
    // It clears the copy the last rewrite freed, by holes, not by writing it over.
    EXPECT_LT(env.counters().bytes_written, kPhoto / 16);
    EXPECT_GE(env.counters().bytes_zeroed, kPhoto - kPhoto / 16);
    EXPECT_EQ(Count(files.Contents("f"), uint8_t(fill - 1)), 0u);
    EXPECT_EQ(ReadPhoto(*cf), std::vector<uint8_t>(kPhoto, fill));
    cf.reset();
    ExpectSound(files);
  }
}

// A smaller record takes only part of the held copy: the rest is cleared by the commit, as it
// would have been without the reuse, and the copy that commit freed is cleared by the next one.
TEST(HeldCopyReuseTest, TheHeldCopyNotTakenIsStillCleared) {
  constexpr uint8_t kFirst = 0x51, kSecond = 0x52, kThird = 0x53;
  MemEnv files;
  std::unique_ptr<CompoundFile> cf;
  ASSERT_TRUE(CompoundFile::Create(&files, "f", Options{}, &cf).ok());
  ASSERT_TRUE(WritePhoto(*cf, kFirst).ok());
  ASSERT_TRUE(cf->Commit().ok());
  ASSERT_TRUE(WritePhoto(*cf, kSecond).ok());
  ASSERT_TRUE(cf->Commit().ok());  // the first copy is held
  ASSERT_TRUE(WritePhoto(*cf, kThird, kPhoto / 2).ok());
  ASSERT_TRUE(cf->Commit().ok());
  EXPECT_EQ(Count(files.Contents("f"), kFirst), 0u);
  EXPECT_EQ(Count(files.Contents("f"), kThird), kPhoto / 2 / 512);
  Storage small;
  ASSERT_TRUE(cf->Root().CreateStorage(u"small", &small).ok());
  ASSERT_TRUE(cf->Commit().ok());
  EXPECT_EQ(Count(files.Contents("f"), kSecond), 0u);
  cf.reset();
  ExpectSound(files);
}

// A clearing that fails (a hole refused, a write of zeros failed) leaves the units held: the next
// commit clears them. A fault at each call of the commit that clears the last rewrite's old copy.
TEST(HeldCopyReuseTest, AFailedClearingIsDoneByTheNextCommit) {
  constexpr size_t kSmallPhoto = size_t(5) << 20;
  Options v4;  // few FAT sectors to read: few calls
  v4.major_version = 4;
  uint64_t calls = 0;
  for (uint64_t n = 0; n == 0 || n <= calls; ++n) {  // 0: no fault, to count the calls
    MemEnv files;
    FaultEnv env(&files);
    std::unique_ptr<CompoundFile> cf;
    ASSERT_TRUE(CompoundFile::Create(&env, "f", v4, &cf).ok());
    for (uint8_t fill : {0x21, 0x22, 0x23}) {
      ASSERT_TRUE(WritePhoto(*cf, fill, kSmallPhoto).ok());
      ASSERT_TRUE(cf->Commit().ok());
    }
    env.ResetCounters();
    FaultEnv::Faults f;
    f.fail_call = n;
    env.SetFaults(f);
    Storage small;
    const bool made = cf->Root().CreateStorage(u"small", &small).ok();
    if (made) cf->Commit().IgnoreError();
    if (n == 0) calls = env.counters().calls;
    env.ClearFaults();
    if (!cf->Root().CreateStorage(u"other", &small).ok()) {  // a fault after the header write
      cf.reset();
      ASSERT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadWrite, Options{}, &cf).ok()) << "fault at " << n;
      ASSERT_TRUE(cf->Root().CreateStorage(u"other", &small).ok()) << "fault at " << n;
    }
    ASSERT_TRUE(cf->Commit().ok()) << "fault at " << n;
    EXPECT_EQ(Count(files.Contents("f"), 0x22), 0u) << "fault at " << n;
    cf.reset();
    ExpectSound(files);
    if (HasFailure()) return;
  }
  EXPECT_GT(calls, 3u);
}

// Metadata freed in a long run (the directory's old copies, after a commit that changed every
// entry) is cleared by writes, never by a hole: the next commits place metadata there.
TEST(HeldCopyReuseTest, FreedMetadataIsClearedByWrites) {
  MemEnv files;
  FaultEnv env(&files);
  std::unique_ptr<CompoundFile> cf;
  ASSERT_TRUE(CompoundFile::Create(&env, "f", Options{}, &cf).ok());
  std::vector<std::u16string> names;
  for (int i = 0; i < 1200; ++i) names.push_back(u"entry" + std::u16string(1, char16_t(0x4E00 + i)));
  for (const auto& name : names) {
    Storage s;
    ASSERT_TRUE(cf->Root().CreateStorage(name, &s).ok());
  }
  ASSERT_TRUE(cf->Commit().ok());
  for (const auto& name : names) ASSERT_TRUE(cf->Root().DestroyElement(name).ok());
  ASSERT_TRUE(cf->Commit().ok());  // the directory's old copies, 300 sectors, are held
  env.ResetCounters();
  Storage small;
  ASSERT_TRUE(cf->Root().CreateStorage(u"small", &small).ok());
  ASSERT_TRUE(cf->Commit().ok());
  EXPECT_EQ(env.counters().bytes_zeroed, 0u);
  EXPECT_GE(env.counters().bytes_written, 256u * 512);
  cf.reset();
  ExpectSound(files);
}

// A record larger than the held copy takes all of it and more, but never the sector of the commit
// record the durable header names: after a rollback the next open still knows what the last
// commit freed, and its commit needs no sync before it writes.
TEST(HeldCopyReuseTest, TakingTheHeldCopyKeepsTheLastCommitRecord) {
  constexpr uint8_t kFirst = 0x61, kSecond = 0x62, kThird = 0x63;
  MemEnv files;
  FaultEnv env(&files);
  std::unique_ptr<CompoundFile> cf;
  ASSERT_TRUE(CompoundFile::Create(&env, "f", Options{}, &cf).ok());
  ASSERT_TRUE(WritePhoto(*cf, kFirst).ok());
  ASSERT_TRUE(cf->Commit().ok());
  ASSERT_TRUE(WritePhoto(*cf, kSecond).ok());
  ASSERT_TRUE(cf->Commit().ok());
  ASSERT_TRUE(WritePhoto(*cf, kThird, 2 * kPhoto).ok());
  cf->Revert();
  cf.reset();
  ASSERT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadWrite, Options{}, &cf).ok());
  env.ResetCounters();
  Storage small;
  ASSERT_TRUE(cf->Root().CreateStorage(u"small", &small).ok());
  ASSERT_TRUE(cf->Commit().ok());
  EXPECT_EQ(env.counters().syncs, 1u);
  EXPECT_EQ(Count(files.Contents("f"), kFirst), 0u);
  EXPECT_EQ(Count(files.Contents("f"), kThird), 0u);
  EXPECT_EQ(ReadPhoto(*cf), std::vector<uint8_t>(kPhoto, kSecond));
  cf.reset();
  ExpectSound(files);
}

// A rollback of a rewrite that took the held copy (by Revert, or by a close without a commit):
// the new copy lies inside the file's old end, and is cleared by holes, not by writing it over.
TEST(HeldCopyReuseTest, ARollbackOverTheHeldCopyClearsItByHoles) {
  constexpr uint8_t kFirst = 0x71, kSecond = 0x72, kThird = 0x73;
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "reverted");
    MemEnv files;
    FaultEnv env(&files);
    std::unique_ptr<CompoundFile> cf;
    ASSERT_TRUE(CompoundFile::Create(&env, "f", Options{}, &cf).ok());
    ASSERT_TRUE(WritePhoto(*cf, kFirst).ok());
    ASSERT_TRUE(cf->Commit().ok());
    ASSERT_TRUE(WritePhoto(*cf, kSecond).ok());
    ASSERT_TRUE(cf->Commit().ok());  // the first copy is held
    const size_t size = files.Contents("f").size();
    env.ResetCounters();
    ASSERT_TRUE(WritePhoto(*cf, kThird).ok());
    ASSERT_EQ(env.counters().syncs, 1u);  // the held copy is taken
    ASSERT_EQ(files.Contents("f").size(), size);
    ASSERT_GE(Count(files.Contents("f"), kThird), kPhoto / 512);
    env.ResetCounters();
    if (close) {
      cf.reset();
    } else {
      cf->Revert();
    }
    EXPECT_LT(env.counters().bytes_written, kPhoto / 64);
    EXPECT_GE(env.counters().bytes_zeroed, kPhoto - kPhoto / 64);
    EXPECT_EQ(Count(files.Contents("f"), kThird), 0u);
    EXPECT_EQ(files.Contents("f").size(), size);
    if (close) {
      ASSERT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadWrite, Options{}, &cf).ok());
    }
    EXPECT_EQ(ReadPhoto(*cf), std::vector<uint8_t>(kPhoto, kSecond));
    cf.reset();
    ExpectSound(files);
  }
}

// A fault at a call of a rewrite that takes the held copy (points spread over all its calls, the
// sync before the held copy is taken among them): the old photo stays (or the new one, when the
// fault came at or after the header write), the file passes the checker, and a rewrite that failed
// before its commit leaves the file no larger than before, with none of its bytes in it. A
// rewrite after it still fits the two copies.
TEST(HeldCopyReuseTest, FaultInARewriteThatTakesTheHeldCopyLeavesTheOldOne) {
  using Point = FaultSweep::Point;
  constexpr uint8_t kFirst = 0x11, kOld = 0x3C, kNew = 0xB7;
  const FaultSweep sweeps[] = {{"io error in a rewrite over the held copy", Point::kFailCall, Code::kIoError},
                               {"disk full in a rewrite over the held copy", Point::kFailCall, Code::kNoSpace},
                               {"short write in a rewrite over the held copy", Point::kFailCall, Code::kIoError, true},
                               {"crash in a rewrite over the held copy", Point::kCrashAfterWrite}};
  // 4096-byte sectors: few FAT sectors to read, so that every call of the rewrite is a point.
  Options v4;
  v4.major_version = 4;
  MemEnv old_files;
  {
    std::unique_ptr<CompoundFile> cf;
    ASSERT_TRUE(CompoundFile::Create(&old_files, "f", v4, &cf).ok());
    ASSERT_TRUE(WritePhoto(*cf, kFirst).ok());
    ASSERT_TRUE(cf->Commit().ok());
    ASSERT_TRUE(WritePhoto(*cf, kOld).ok());
    ASSERT_TRUE(cf->Commit().ok());  // the first copy is held, and named so in the commit record
  }
  const std::vector<uint8_t> old_file = old_files.Contents("f");
  for (const FaultSweep& sweep : sweeps) {
    MemEnv probe_files;
    probe_files.SetContents("f", old_file);
    FaultEnv probe(&probe_files);
    std::unique_ptr<CompoundFile> probe_cf;
    ASSERT_TRUE(CompoundFile::Open(&probe, "f", OpenMode::kReadWrite, Options{}, &probe_cf).ok());
    probe.ResetCounters();
    ASSERT_TRUE(WritePhoto(*probe_cf, kNew).ok());
    ASSERT_EQ(probe.counters().syncs, 1u);  // the held copy is taken
    ASSERT_EQ(probe_files.Contents("f").size(), old_file.size());
    const uint64_t streaming = PointsIn(sweep, probe.counters());
    ASSERT_TRUE(probe_cf->Commit().ok());
    // A torn write is swept over the record's own writes only (see streamed_record_test.cc).
    const uint64_t total = sweep.short_write ? streaming : PointsIn(sweep, probe.counters());
    ASSERT_GT(total, 3u);
    Sweep(sweep, total, [&](const FaultEnv::Faults& f, uint64_t n) {
      MemEnv files;
      files.SetContents("f", old_file);
      FaultEnv env(&files);
      std::unique_ptr<CompoundFile> cf;
      ASSERT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadWrite, Options{}, &cf).ok());
      env.SetFaults(f);
      const bool wrote = WritePhoto(*cf, kNew).ok();
      const bool committed = wrote && cf->Commit().ok() && !env.crashed();
      env.ClearFaults();
      if (!wrote && !env.crashed()) {
        EXPECT_LE(files.Contents("f").size(), old_file.size()) << "fault at " << n;
        EXPECT_EQ(Count(files.Contents("f"), kNew), 0u) << "fault at " << n;
      }
      cf.reset();
      ASSERT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadWrite, Options{}, &cf).ok()) << "fault at " << n;
      const auto got = ReadPhoto(*cf);
      const bool old_one = got == std::vector<uint8_t>(kPhoto, kOld),
                 new_one = got == std::vector<uint8_t>(kPhoto, kNew);
      EXPECT_TRUE(committed ? new_one : (old_one || new_one)) << "fault at " << n;
      if (!wrote) {
        EXPECT_TRUE(old_one) << "fault at " << n;
      }
      ExpectSound(files);
      // The next commit clears what is left of the copy that was held: the record that names it
      // was kept whatever the rewrite overwrote.
      Storage small;
      ASSERT_TRUE(cf->Root().CreateStorage(u"small", &small).ok()) << "fault at " << n;
      ASSERT_TRUE(cf->Commit().ok()) << "fault at " << n;
      EXPECT_EQ(Count(files.Contents("f"), kFirst), 0u) << "fault at " << n;
      // What the fault left is no third copy's worth of room.
      ASSERT_TRUE(WritePhoto(*cf, 0x77).ok()) << "fault at " << n;
      ASSERT_TRUE(cf->Commit().ok()) << "fault at " << n;
      EXPECT_LE(double(files.Contents("f").size()), 2.1 * kPhoto) << "fault at " << n;
      cf.reset();
      ExpectSound(files);
    });
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace cfb
