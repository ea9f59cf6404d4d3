// The verdict "every chain was claimed sound", kept with the file by the object that reached it:
// a later object of a file nobody wrote since changes it without claiming every chain again (it
// reads less), and any other writer's change, a file system without notes, or times that could
// hide a change made in the same second make it claim in full, which finds the damage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// Where the watch serves the file, no close asks for its times, so none writes the note (the
// watch writes it once the process lets the file go: WatchedVerdict below).
TEST(ClaimVerdict, IsNotKeptForAWatchedFile) {
  testing_support::TempDir dir;
  const std::string path = dir / "f";
  Env* posix = Env::Default();
  Populate(posix, path);
  ASSERT_TRUE(WriteRecord(posix, 1, path).ok());
  char note[256];
  EXPECT_LT(::getxattr(path.c_str(), "user.cfb.claim", note, sizeof note), 0);
}

// ---- Watched files: the note is written when the process lets the file go ----

bool HasNote(const std::string& path) {
  char note[256];
  return ::getxattr(path.c_str(), "user.cfb.claim", note, sizeof note) > 0;
}

bool KeepsUserAttributes(const std::string& dir) {
  const std::string probe = dir + "/probe";
  std::ofstream(probe).put('x');
  const bool kept = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  std::remove(probe.c_str());
  return kept;
}

// The next change as a new process's: nothing learned of the file, no watch on it.
uint64_t ReadsOfANewProcessChange(const testing_support::TempDir& dir, const std::string& path) {
  ForgetInThisProcess(dir);
  LetGoOfWatchedFilesForTesting();
  return ReadsOfAChange(Env::Default(), path);
}

// Rewrites, in place and through a descriptor of its own, the first FAT sector's own FAT entry
// as free: the damage MarkFirstFatSectorFree makes, header and size as they were.
void MarkFirstFatSectorFreeOnDisk(const std::string& path) {
  MemEnv mem;
  {
    std::ifstream in(path, std::ios::binary);
    mem.SetContents(kPath, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
  }
  const std::vector<uint8_t> before = mem.Contents(kPath);
  MarkFirstFatSectorFree(&mem);
  const std::vector<uint8_t> after = mem.Contents(kPath);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (size_t at = 0; at < after.size(); ++at) {
    if (after[at] != before[at]) {
      ASSERT_EQ(::pwrite(fd, &after[at], 1, off_t(at)), 1);
    }
  }
  ::close(fd);
}

class WatchedVerdict : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KeepsUserAttributes(dir_.path())) GTEST_SKIP() << "this file system keeps no user extended attributes";
    Populate(Env::Default(), path_);
    LetGoOfWatchedFilesForTesting();  // writes the note Populate kept: taken off for the full claim
    ::removexattr(path_.c_str(), "user.cfb.claim");
    full_ = ReadsOfANewProcessChange(dir_, path_);
  }
  void TearDown() override { LetGoOfWatchedFilesForTesting(); }

  testing_support::TempDir dir_;
  const std::string path_ = dir_ / "f";
  uint64_t full_ = 0;  // what a change reads that claims every chain
};

// No close asks for the times; letting the file go (the process's end, or its watch evicted)
// writes the note, and the next process's change trusts it.
TEST_F(WatchedVerdict, IsWrittenWhenTheProcessLetsTheFileGo) {
  ASSERT_TRUE(WriteRecord(Env::Default(), 1, path_).ok());
  EXPECT_FALSE(HasNote(path_)) << "written at the close";
  LetGoOfWatchedFilesForTesting();
  EXPECT_TRUE(HasNote(path_));
  const uint64_t trusted = ReadsOfANewProcessChange(dir_, path_);
  EXPECT_LT(trusted * 3, full_ * 2) << "with the verdict " << trusted << " bytes read, claiming in full " << full_;
}

TEST_F(WatchedVerdict, IsWrittenWhenTheWatchIsEvicted) {
  ASSERT_TRUE(WriteRecord(Env::Default(), 1, path_).ok());
  // More files than the process watches at once, each opened after this one.
  for (int i = 0; i < 17; ++i) {
    std::unique_ptr<CompoundFile> f;
    ASSERT_TRUE(CompoundFile::Create(Env::Default(), dir_ / ("many" + std::to_string(i)), Options{}, &f).ok());
  }
  EXPECT_TRUE(HasNote(path_));
}

// A process that ends as a host's does (exit, not a crash) leaves the note.
TEST_F(WatchedVerdict, IsWrittenAtTheProcessesExit) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::exit(WriteRecord(Env::Default(), 1, path_).ok() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(HasNote(path_));
  EXPECT_LT(ReadsOfANewProcessChange(dir_, path_) * 3, full_ * 2);
}

// The ways another writer changes the file between this process's last commit and the moment it
// lets the file go; each must leave no note, so that the next process claims in full.
enum class Other { kDescriptor, kProcess, kMapping, kMappingKept, kRenameOver };

std::string OtherName(Other o) {
  switch (o) {
    case Other::kDescriptor: return "Descriptor";          // pwrite through a descriptor of its own
    case Other::kProcess: return "Process";                // pwrite in another process
    case Other::kMapping: return "Mapping";                // a shared mapping, unmapped and closed
    case Other::kMappingKept: return "MappingKept";        // a shared mapping kept past the let-go
    case Other::kRenameOver: return "RenameOver";          // a copy renamed over the path
  }
  return "?";
}

class WatchedVerdictOtherWriter : public WatchedVerdict, public ::testing::WithParamInterface<Other> {};

// Waits for the coarse clock (the one file times come from) to pass t: a write after that shows
// in the modification time.
void PassTick(const struct timespec& t) {
  struct timespec now {};
  do {
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  } while (now.tv_sec < t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec <= t.tv_nsec));
}

TEST_P(WatchedVerdictOtherWriter, LeavesNoNote) {
  const std::string path = path_;
  const off_t at = 512;  // a byte rewritten as it is: the change is the write, not its bytes
  uint8_t byte = 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint8_t* map = nullptr;
  if (GetParam() == Other::kMappingKept) {  // mapped before the commit, written after the close
    map = static_cast<uint8_t*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(static_cast<void*>(map), MAP_FAILED);
  }
  ASSERT_TRUE(WriteRecord(Env::Default(), 1, path).ok());
  struct timespec closed {};
  ::clock_gettime(CLOCK_REALTIME, &closed);
  ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
  switch (GetParam()) {
    case Other::kDescriptor: ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1); break;
    case Other::kProcess: {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) _exit(::pwrite(fd, &byte, 1, at) == 1 ? 0 : 1);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      break;
    }
    case Other::kMapping: {
      const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(other, 0);
      auto* m = static_cast<uint8_t*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, other, 0));
      ASSERT_NE(static_cast<void*>(m), MAP_FAILED);
      m[at] = byte;
      ::munmap(m, 4096);
      ::close(other);
      break;
    }
    case Other::kMappingKept:
      PassTick(closed);  // in the clock tick of the close, no time would show it
      map[at] = byte;    // no event: the mapping stays until the file is let go
      break;
    case Other::kRenameOver: {
      const std::string copy = path + ".copy";
      std::filesystem::copy_file(path, copy);
      ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
      break;
    }
  }
  LetGoOfWatchedFilesForTesting();
  if (map != nullptr) ::munmap(map, 4096);
  ::close(fd);
  EXPECT_FALSE(HasNote(path));
  EXPECT_GT(ReadsOfANewProcessChange(dir_, path) * 3, full_ * 2) << "not a full claim";
}

INSTANTIATE_TEST_SUITE_P(Ways, WatchedVerdictOtherWriter,
                         ::testing::Values(Other::kDescriptor, Other::kProcess, Other::kMapping, Other::kMappingKept,
                                           Other::kRenameOver),
                         [](const ::testing::TestParamInfo<Other>& way) { return OtherName(way.param); });

// The path names another file by the time the process lets the file go (its directory renamed
// and a damaged copy put where it was, which makes no event on the watched file): the note goes
// nowhere, and the copy's damage is found.
TEST_F(WatchedVerdict, GoesToNoOtherFileAtThePath) {
  const std::string sub = dir_ / "d", path = sub + "/f", copy = dir_ / "copy";
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  std::filesystem::copy_file(path_, path);
  ASSERT_TRUE(WriteRecord(Env::Default(), 1, path).ok());
  std::filesystem::copy_file(path, copy);
  MarkFirstFatSectorFreeOnDisk(copy);
  // An hour old, as a copy made earlier would be: its times alone show no change since the close.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec old_times[2] = {{now.tv_sec - 3600, 5}, {now.tv_sec - 3600, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), old_times, 0), 0);
  ASSERT_EQ(::rename(sub.c_str(), (dir_ / "d.old").c_str()), 0);
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
  LetGoOfWatchedFilesForTesting();
  EXPECT_FALSE(HasNote(path));
  EXPECT_EQ(WriteRecord(Env::Default(), 2, path).code(), Code::kCorrupt);
}

// A file locked when it is let go (here by a lock of its own; in life another process's reader
// or writer) gets no note: nothing keeps a writer from running between the check and the note.
TEST_F(WatchedVerdict, ABusyFileGetsNoNote) {
  ASSERT_TRUE(WriteRecord(Env::Default(), 1, path_).ok());
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  LetGoOfWatchedFilesForTesting();
  ::close(fd);
  EXPECT_FALSE(HasNote(path_));
}

// Damage met by the full claim refuses the change, takes back the note of the last sound state,
// and leaves none: the next process meets the damage again.
TEST_F(WatchedVerdict, ADamagedFileGetsNoNoteAndStaysRefused) {
  ASSERT_TRUE(WriteRecord(Env::Default(), 1, path_).ok());
  LetGoOfWatchedFilesForTesting();
  ASSERT_TRUE(HasNote(path_));
  MarkFirstFatSectorFreeOnDisk(path_);
  std::ifstream in(path_, std::ios::binary);
  const std::vector<uint8_t> damaged((std::istreambuf_iterator<char>(in)), {});
  ForgetInThisProcess(dir_);
  LetGoOfWatchedFilesForTesting();
  EXPECT_EQ(WriteRecord(Env::Default(), 2, path_).code(), Code::kCorrupt);
  LetGoOfWatchedFilesForTesting();
  EXPECT_FALSE(HasNote(path_));
  EXPECT_EQ(WriteRecord(Env::Default(), 3, path_).code(), Code::kCorrupt);
  std::ifstream again(path_, std::ios::binary);
  EXPECT_TRUE(std::vector<uint8_t>(std::istreambuf_iterator<char>(again), {}) == damaged) << "the damaged file changed";
}

// Whole-second times (ext4 with 128-byte inodes, loop-mounted; needs root and mkfs.ext4): a note
// written within two seconds of the last write could stand for a change made in the same second.
TEST(WatchedVerdictWholeSeconds, NoNoteWhileTheTimesAreYoung) {
  testing_support::TempDir dir;
  const std::string image = dir / "fs.img", mnt = dir / "mnt";
  std::filesystem::create_directory(mnt);
  const std::string make = "truncate -s 16M '" + image + "' && mkfs.ext4 -q -F -I 128 '" + image +
                           "' > /dev/null 2>&1 && mount -o loop '" + image + "' '" + mnt + "' 2> /dev/null";
  if (::geteuid() != 0 || std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot mount an ext4 image here";
  {
    const std::string path = mnt + "/f";
    Populate(Env::Default(), path);
    ASSERT_TRUE(WriteRecord(Env::Default(), 1, path).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0) << "not whole seconds";
    LetGoOfWatchedFilesForTesting();
    EXPECT_FALSE(HasNote(path));
  }
  ::umount2(mnt.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace cfb
