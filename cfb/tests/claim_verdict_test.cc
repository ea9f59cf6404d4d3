// The verdict "every chain was claimed sound", kept with the file by the object that reached it:
// a later object of a file nobody wrote since changes it without claiming every chain again (it
// reads less), and any other writer's change, a file system without notes, or times that could
// hide a change made in the same second make it claim in full, which finds the damage.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cfb/compound_file.h"
#include "cfb/env.h"
#include "cfb/testing/fault_env.h"
#include "cfb/testing/mem_env.h"
#include "io/open_hook.h"
#include "support/temp_dir.h"

namespace cfb {
namespace {

constexpr const char* kPath = "f";

std::u16string Name(uint32_t i) {
  const std::string s = "u" + std::to_string(i);
  return std::u16string(s.begin(), s.end());
}

// Writes record k (a small stream "r<k>" in the root) and commits; the status of the first step
// that failed.
Status WriteRecord(Env* env, uint32_t k, const std::string& path = kPath) {
  std::unique_ptr<CompoundFile> f;
  Status st = CompoundFile::Open(env, path, OpenMode::kReadWrite, Options{}, &f);
  if (!st.ok()) return st;
  Stream s;
  const std::vector<uint8_t> data(2000, uint8_t(k));
  st = f->Root().CreateStream(Name(k), &s);
  if (st.ok()) st = s.WriteAt(0, data.data(), data.size());
  if (st.ok()) st = f->Commit();
  return st;
}

// The bytes one record's write reads.
uint64_t ReadsOfAWrite(MemEnv* env, uint32_t k) {
  FaultEnv counting(env);
  EXPECT_TRUE(WriteRecord(&counting, k).ok());
  return counting.counters().bytes_read;
}

// The bytes a change reads that is never committed: the claim before it, and the change.
uint64_t ReadsOfAChange(Env* env, const std::string& path = kPath) {
  FaultEnv counting(env);
  std::unique_ptr<CompoundFile> f;
  EXPECT_TRUE(CompoundFile::Open(&counting, path, OpenMode::kReadWrite, Options{}, &f).ok());
  Stream s;
  EXPECT_TRUE(f->Root().CreateStream(u"uncommitted", &s).ok());
  return counting.counters().bytes_read;
}

// A file of many small streams, their mini sectors in many mini FAT sectors.
void Populate(Env* env, const std::string& path = kPath) {
  std::unique_ptr<CompoundFile> f;
  ASSERT_TRUE(CompoundFile::Create(env, path, Options{}, &f).ok());
  const std::vector<uint8_t> data(2000, 7);
  for (uint32_t i = 0; i < 1500; ++i) {
    Stream s;
    ASSERT_TRUE(f->Root().CreateStream(Name(100000 + i), &s).ok());
    ASSERT_TRUE(s.WriteAt(0, data.data(), data.size()).ok());
  }
  ASSERT_TRUE(f->Commit().ok());
}

// Marks the first FAT sector free in the FAT itself, leaving the header and the size as they are:
// damage a full claim refuses changes for, and that an allocator trusting the FAT would hand out.
void MarkFirstFatSectorFree(MemEnv* env) {
  std::vector<uint8_t> bytes = env->Contents(kPath);
  auto load = [&](size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
  };
  const uint32_t first_fat = load(0x4C);
  ASSERT_LT(first_fat / 128, 109u);  // its entry lies in a FAT sector the header lists
  const uint32_t holder = load(0x4C + 4 * (first_fat / 128));
  const size_t at = 512 + size_t(holder) * 512 + 4 * (first_fat % 128);
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = 0xFF;
  env->SetContents(kPath, bytes);
}

TEST(ClaimVerdict, SparesTheFullClaimOnlyWhileNobodyElseWrote) {
  MemEnv without_notes;
  without_notes.KeepNotes(false);
  Populate(&without_notes);
  ASSERT_TRUE(WriteRecord(&without_notes, 1).ok());
  const uint64_t full = ReadsOfAWrite(&without_notes, 2);

  MemEnv env;
  Populate(&env);
  ASSERT_TRUE(WriteRecord(&env, 1).ok());  // claims in full, keeps the verdict as it closes
  const uint64_t trusted = ReadsOfAWrite(&env, 2);
  EXPECT_LT(trusted * 3, full * 2) << "with the verdict " << trusted << " bytes read, claiming in full " << full;
  // Kept by every commit: the next object trusts it too.
  EXPECT_LT(ReadsOfAWrite(&env, 3) * 3, full * 2);

  // The same bytes written again by someone else: the verdict no longer stands.
  env.SetContents(kPath, env.Contents(kPath));
  EXPECT_GT(ReadsOfAWrite(&env, 4) * 2, trusted * 3);
}

TEST(ClaimVerdict, AnotherWritersDamageIsFoundByTheFullClaim) {
  MemEnv env;
  Populate(&env);
  ASSERT_TRUE(WriteRecord(&env, 1).ok());
  MarkFirstFatSectorFree(&env);
  const std::vector<uint8_t> damaged = env.Contents(kPath);
  EXPECT_EQ(WriteRecord(&env, 2).code(), Code::kCorrupt);
  EXPECT_TRUE(env.Contents(kPath) == damaged) << "the damaged file changed";
  // Met once, the damage is met again by the next object: no verdict stands for it.
  EXPECT_EQ(WriteRecord(&env, 3).code(), Code::kCorrupt);
}

// Whole-second times: a change within the second of the last commit leaves the time as it was,
// so a verdict kept then would survive it. None is kept while the time is that young.
TEST(ClaimVerdict, NoVerdictIsKeptWhileAChangeCouldLeaveTheTimeAsItWas) {
  MemEnv env;
  env.SetClock(100);
  Populate(&env);
  ASSERT_TRUE(WriteRecord(&env, 1).ok());  // closes within the second
  MarkFirstFatSectorFree(&env);            // in the same second: the time stays 100
  env.SetClock(103);
  EXPECT_EQ(WriteRecord(&env, 2).code(), Code::kCorrupt);
}

TEST(ClaimVerdict, AVerdictKeptOnceTheTimeIsOldShowsTheNextChange) {
  MemEnv env;
  env.SetClock(100);
  Populate(&env);
  const uint64_t full = ReadsOfAChange(&env);
  {
    std::unique_ptr<CompoundFile> f;
    ASSERT_TRUE(CompoundFile::Open(&env, kPath, OpenMode::kReadWrite, Options{}, &f).ok());
    Stream s;
    ASSERT_TRUE(f->Root().CreateStream(Name(1), &s).ok());
    ASSERT_TRUE(f->Commit().ok());
    env.SetClock(103);  // closes with a time three seconds old: the verdict is kept
  }
  EXPECT_LT(ReadsOfAChange(&env) * 3, full * 2);
  MarkFirstFatSectorFree(&env);  // the time moves to 103
  EXPECT_EQ(WriteRecord(&env, 3).code(), Code::kCorrupt);
}

// Gives the stream named u<k> a size its chain does not reach (header and file size as they were).
void Lengthen(MemEnv* env, uint32_t k) {
  std::vector<uint8_t> bytes = env->Contents(kPath);
  const std::u16string name = Name(k);
  for (size_t at = 512; at + 128 <= bytes.size(); at += 128) {
    if (bytes[at + 64] != 2 * (name.size() + 1) || bytes[at + 66] != 2) continue;
    bool same = true;
    for (size_t i = 0; i < name.size(); ++i) same = same && bytes[at + 2 * i] == name[i] && bytes[at + 2 * i + 1] == 0;
    if (!same) continue;
    bytes[at + 120] = 0xB8;  // 3000 bytes: 47 mini sectors, where the chain holds 32
    bytes[at + 121] = 0x0B;
    env->SetContents(kPath, bytes);
    return;
  }
  ADD_FAILURE() << "no stream u" << k;
}

// Damage a verdict cannot see (a writer that put the modification time back) is met by a change
// that touches it; from then on no verdict stands for the file, and every change claims in full.
TEST(ClaimVerdict, DamageMetOnceDropsTheVerdict) {
  MemEnv env;
  env.SetClock(100);
  Populate(&env);
  ASSERT_TRUE(WriteRecord(&env, 1).ok());
  {
    std::unique_ptr<CompoundFile> f;
    ASSERT_TRUE(CompoundFile::Open(&env, kPath, OpenMode::kReadWrite, Options{}, &f).ok());
    Stream s;
    ASSERT_TRUE(f->Root().CreateStream(u"claims", &s).ok());
    ASSERT_TRUE(f->Commit().ok());
    env.SetClock(103);  // the verdict is kept, for the time 100
  }
  env.SetClock(100);
  Lengthen(&env, 1);
  env.SetClock(103);
  const std::vector<uint8_t> damaged = env.Contents(kPath);
  EXPECT_EQ(WriteRecord(&env, 1).code(), Code::kCorrupt);  // rewriting u1 walks its chain
  EXPECT_EQ(WriteRecord(&env, 5).code(), Code::kCorrupt);  // the full claim finds it too
  EXPECT_TRUE(env.Contents(kPath) == damaged) << "the damaged file changed";
}

// The note names the header it was kept for: a header that is not that one (a writer that put the
// time back, or a power cut that kept the note of a commit whose header never reached the disk)
// makes the next change claim in full.
TEST(ClaimVerdict, AnotherHeaderIsNotTheOneTheVerdictWasKeptFor) {
  MemEnv env;
  env.SetClock(100);
  Populate(&env);
  {
    std::unique_ptr<CompoundFile> f;
    ASSERT_TRUE(CompoundFile::Open(&env, kPath, OpenMode::kReadWrite, Options{}, &f).ok());
    Stream s;
    ASSERT_TRUE(f->Root().CreateStream(u"claims", &s).ok());
    ASSERT_TRUE(f->Commit().ok());
    env.SetClock(103);
  }
  env.SetClock(100);
  MarkFirstFatSectorFree(&env);
  std::vector<uint8_t> bytes = env.Contents(kPath);
  bytes[0x18] ^= 1;  // the minor version, which nothing reads
  env.SetContents(kPath, bytes);
  env.SetClock(103);
  { Status st = WriteRecord(&env, 2); EXPECT_EQ(st.code(), Code::kCorrupt) << st.ToString(); }
}

// What this process learned of the files it opened goes with four other files opened after
// them: the next open is as a new process's.
void ForgetInThisProcess(const testing_support::TempDir& dir) {
  for (int i = 0; i < 4; ++i) {
    std::unique_ptr<CompoundFile> f;
    ASSERT_TRUE(CompoundFile::Create(Env::Default(), dir / ("other" + std::to_string(i)), Options{}, &f).ok());
  }
}

// On a real file the verdict is a user extended attribute: a new process trusts it while the file
// is as the last commit left it, and claims in full once another writer wrote the same bytes again.
// It is kept where the open hints go by the file's times (no watch: as on a network file system).
TEST(ClaimVerdict, IsKeptOnARealFileForTheNextProcess) {
  struct NoWatch {
    NoWatch() { SetFileWatchForTesting(false); }
    ~NoWatch() { SetFileWatchForTesting(true); }
  } no_watch;
  testing_support::TempDir dir;
  const std::string path = dir / "f";
  Env* posix = Env::Default();
  Populate(posix, path);
  ASSERT_TRUE(WriteRecord(posix, 1, path).ok());
  char note[256];
  if (::getxattr(path.c_str(), "user.cfb.claim", note, sizeof note) < 0)
    GTEST_SKIP() << "this file system keeps no user extended attributes";
  ForgetInThisProcess(dir);
  const uint64_t trusted = ReadsOfAChange(posix, path);
  {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  ForgetInThisProcess(dir);
  const uint64_t full = ReadsOfAChange(posix, path);
  EXPECT_LT(trusted * 3, full * 2) << "with the verdict " << trusted << " bytes read, claiming in full " << full;
}

// Where the watch serves the file, no close asks for its times, so none keeps a verdict.
TEST(ClaimVerdict, IsNotKeptForAWatchedFile) {
  testing_support::TempDir dir;
  const std::string path = dir / "f";
  Env* posix = Env::Default();
  Populate(posix, path);
  ASSERT_TRUE(WriteRecord(posix, 1, path).ok());
  char note[256];
  EXPECT_LT(::getxattr(path.c_str(), "user.cfb.claim", note, sizeof note), 0);
}

}  // namespace
}  // namespace cfb
