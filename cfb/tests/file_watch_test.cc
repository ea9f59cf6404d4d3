// What this process learned of a file is reused by its next open only while nobody else changed
// the file. Each other writer here changes a card in place and leaves the file's size, header and
// commit record as they were, so that only the watch on the file (or, where it cannot see the
// writer, the file's times) tells the next open that the file changed.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cfb/compound_file.h"
#include "cfb/env.h"
#include "cfb/testing/fault_env.h"
#include "io/open_hook.h"
#include "support/temp_dir.h"

// The status calls of this program, counted while `counting` is set: how many asked for a time.
namespace {
std::atomic<bool> counting{false};
std::atomic<int> time_queries{0};

template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}
void Count() {
  if (counting.load()) ++time_queries;
}
}  // namespace

extern "C" int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* out) noexcept {
  static const auto next = Next<int (*)(int, const char*, int, unsigned, struct statx*)>("statx");
  if ((mask & (STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME)) != 0) Count();
  return next(dirfd, path, flags, mask, out);
}
extern "C" int fstat(int fd, struct stat* out) noexcept {
  static const auto next = Next<int (*)(int, struct stat*)>("fstat");
  Count();
  return next(fd, out);
}
extern "C" int stat(const char* path, struct stat* out) noexcept {
  static const auto next = Next<int (*)(const char*, struct stat*)>("stat");
  Count();
  return next(path, out);
}
extern "C" int lstat(const char* path, struct stat* out) noexcept {
  static const auto next = Next<int (*)(const char*, struct stat*)>("lstat");
  Count();
  return next(path, out);
}
extern "C" int fstatat(int dirfd, const char* path, struct stat* out, int flags) noexcept {
  static const auto next = Next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  Count();
  return next(dirfd, path, out, flags);
}

namespace cfb {
namespace {

constexpr size_t kCard = 2176;
constexpr size_t kMini = 64;

std::vector<uint8_t> Card(uint8_t fill) { return std::vector<uint8_t>(kCard, fill); }

// The card of "ann", replaced and committed through the engine, in a file with a few others.
void WriteCard(Env* env, const std::string& path, uint8_t fill) {
  std::unique_ptr<CompoundFile> cf;
  if (!env->Exists(path)) {
    ASSERT_TRUE(CompoundFile::Create(env, path, Options{}, &cf).ok());
    for (const char16_t* name : {u"bob", u"cy", u"dee"}) {
      Storage st;
      Stream s;
      const std::vector<uint8_t> other(kCard, 0xEE);
      ASSERT_TRUE(cf->Root().CreateStorage(name, &st).ok() && st.CreateStream(u"vcard", &s).ok() &&
                  s.WriteAt(0, other.data(), other.size()).ok());
    }
  } else {
    ASSERT_TRUE(CompoundFile::Open(env, path, OpenMode::kReadWrite, Options{}, &cf).ok());
  }
  Storage st;
  if (!cf->Root().OpenStorage(u"ann", &st).ok()) {
    ASSERT_TRUE(cf->Root().CreateStorage(u"ann", &st).ok());
  }
  Stream s;
  const std::vector<uint8_t> card = Card(fill);
  ASSERT_TRUE(st.CreateStream(u"vcard", &s).ok() && s.WriteAt(0, card.data(), card.size()).ok());
  ASSERT_TRUE(cf->Commit().ok());
}

std::vector<uint8_t> ReadCard(Env* env, const std::string& path) {
  std::unique_ptr<CompoundFile> cf;
  Storage st;
  Stream s;
  std::vector<uint8_t> out(kCard);
  size_t got = 0;
  if (!CompoundFile::Open(env, path, OpenMode::kReadWrite, Options{}, &cf).ok() ||
      !cf->Root().OpenStorage(u"ann", &st).ok() || !st.OpenStream(u"vcard", &s).ok() ||
      !s.ReadAt(0, out.data(), out.size(), &got).ok() || got != kCard)
    return {};
  return out;
}

std::vector<uint8_t> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The file's bytes with every mini sector of the card of fill `from` filled with `to` instead.
std::vector<uint8_t> Changed(std::vector<uint8_t> bytes, uint8_t from, uint8_t to, size_t* changed) {
  const std::vector<uint8_t> old_mini(kMini, from);
  *changed = 0;
  for (size_t at = 0; at + kMini <= bytes.size(); at += kMini) {
    if (!std::equal(old_mini.begin(), old_mini.end(), bytes.begin() + long(at))) continue;
    std::fill_n(bytes.begin() + long(at), kMini, to);
    ++*changed;
  }
  return bytes;
}

// The ways another writer changes the file's bytes behind this process's back.
enum class Way {
  kOtherDescriptor,  // pwrite through a descriptor of its own, in this process
  kOtherProcess,     // pwrite in a forked child, which then uses the engine on another file
  kRenameOver,       // a changed copy renamed over the path
  kTruncateAndWrite, // emptied and written again whole
  kSharedMapping,    // written through a shared mapping, unmapped and closed again
};

const char* Name(Way w) {
  switch (w) {
    case Way::kOtherDescriptor: return "OtherDescriptor";
    case Way::kOtherProcess: return "OtherProcess";
    case Way::kRenameOver: return "RenameOver";
    case Way::kTruncateAndWrite: return "TruncateAndWrite";
    case Way::kSharedMapping: return "SharedMapping";
  }
  return "?";
}

// Rewrites, in place, the mini sectors that differ between before and after.
bool WriteDifferences(int fd, const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  for (size_t at = 0; at + kMini <= after.size(); at += kMini) {
    if (std::equal(after.begin() + long(at), after.begin() + long(at + kMini), before.begin() + long(at))) continue;
    if (::pwrite(fd, after.data() + at, kMini, off_t(at)) != off_t(kMini)) return false;
  }
  return true;
}

void ChangeCard(const std::string& path, const std::string& other_file, uint8_t from, uint8_t to, Way way) {
  const std::vector<uint8_t> before = Bytes(path);
  size_t changed = 0;
  const std::vector<uint8_t> after = Changed(before, from, to, &changed);
  ASSERT_EQ(changed, kCard / kMini) << "the card is not where its bytes say";
  switch (way) {
    case Way::kOtherDescriptor: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(WriteDifferences(fd, before, after));
      ::close(fd);
      break;
    }
    case Way::kOtherProcess: {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && WriteDifferences(fd, before, after);
        if (fd >= 0) ::close(fd);
        // The child's engine drains its own watch, never the parent's.
        ok = ok && ReadCard(Env::Default(), other_file) == Card(0x11);
        _exit(ok ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      break;
    }
    case Way::kRenameOver: {
      const std::string next = path + ".next";
      {
        std::ofstream out(next, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(after.data()), std::streamsize(after.size()));
      }
      ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
      break;
    }
    case Way::kTruncateAndWrite: {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(after.data()), std::streamsize(after.size()));
      break;
    }
    case Way::kSharedMapping: {
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      void* map = ::mmap(nullptr, before.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ASSERT_NE(map, MAP_FAILED);
      std::copy(after.begin(), after.end(), static_cast<uint8_t*>(map));
      ::munmap(map, before.size());
      ::close(fd);
      break;
    }
  }
}

// Every other writer, with the process's watch on the file (or, on a file system no watch sees
// whole, its times).
class OtherWriterTest : public ::testing::TestWithParam<Way> {};

TEST_P(OtherWriterTest, ChangeBetweenTwoOpensIsSeen) {
  testing_support::TempDir dir;
  const std::string path = dir / "f.dat", other = dir / "g.dat";
  Env* env = Env::Default();
  WriteCard(env, other, 0x11);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint8_t old_fill = uint8_t(0x40 + 2 * round), new_fill = uint8_t(old_fill + 1);
    WriteCard(env, path, old_fill);
    ASSERT_EQ(ReadCard(env, path), Card(old_fill));  // what this process learned of the file is kept
    ChangeCard(path, other, old_fill, new_fill, GetParam());
    EXPECT_EQ(ReadCard(env, path), Card(new_fill)) << "a stale view";
    // Seen as what the file holds now, also by the open after.
    EXPECT_EQ(ReadCard(env, path), Card(new_fill));
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, OtherWriterTest,
                         ::testing::Values(Way::kOtherDescriptor, Way::kOtherProcess, Way::kRenameOver,
                                           Way::kTruncateAndWrite, Way::kSharedMapping),
                         [](const ::testing::TestParamInfo<Way>& p) { return std::string(Name(p.param)); });

// The reads an open and a card read make, counted.
size_t ReadsOfOneRead(FaultEnv* env, const std::string& path) {
  env->ResetCounters();
  EXPECT_EQ(ReadCard(env, path), Card(0x30));
  return env->counters().reads;
}

// The other side: an unchanged file is opened from what the last open learned, in read and
// write sessions alike (else the tests above would pass for nothing).
TEST(FileWatchTest, UnchangedFileIsOpenedFromWhatWasLearned) {
  testing_support::TempDir dir;
  const std::string path = dir / "f.dat";
  FaultEnv env(Env::Default());
  WriteCard(&env, path, 0x30);
  // Nothing learned: the first open in a while that comes after another writer's change.
  const std::vector<uint8_t> bytes = Bytes(path);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  const size_t cold = ReadsOfOneRead(&env, path);
  const size_t warm = ReadsOfOneRead(&env, path);
  EXPECT_LT(warm, cold);
  // The header and the card's bytes, in one read each: the commit record, the directory and the
  // mini FAT come from what the last open kept.
  EXPECT_EQ(warm, 2u);
  // After a write session: what it learned, and the card it wrote (which a read of it does not
  // otherwise keep), so no more than a warm read.
  WriteCard(&env, path, 0x30);
  EXPECT_LE(ReadsOfOneRead(&env, path), warm);
  // After another writer, nothing kept is taken for what the file holds, not even the commit
  // record that goes with an unchanged header: the open reads as much as one that follows a
  // rewrite of the whole file.
  const std::vector<uint8_t> now = Bytes(path);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(now.data()), std::streamsize(now.size()));
  }
  const size_t rewritten = ReadsOfOneRead(&env, path);
  EXPECT_EQ(ReadsOfOneRead(&env, path), warm);
  {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint8_t first = 0;
    EXPECT_EQ(::pread(fd, &first, 1, 0), 1);
    EXPECT_EQ(::pwrite(fd, &first, 1, 0), 1);  // the byte it holds
    ::close(fd);
  }
  EXPECT_EQ(ReadsOfOneRead(&env, path), rewritten);
}

// The commit record that the last open kept is taken for the file's only while the watch saw
// nobody else touch the file. Here another writer spoils the record's sector and leaves the
// header as it was: the next open must find that out, and its first commit then syncs before it
// writes (the last commit's freed units are not known), two syncs instead of one.
TEST(FileWatchTest, ARecordSpoiledByAnotherWriterIsReadAgain) {
  testing_support::TempDir dir;
  const std::string path = dir / "f.dat";
  FaultEnv env(Env::Default());
  WriteCard(&env, path, 0x30);
  ASSERT_EQ(ReadCard(&env, path), Card(0x30));
  env.ResetCounters();
  WriteCard(&env, path, 0x31);
  EXPECT_EQ(env.counters().syncs, 1u);
  ASSERT_EQ(ReadCard(&env, path), Card(0x31));
  {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint8_t where[4];
    ASSERT_EQ(::pread(fd, where, 4, 0x34), 4);
    const uint32_t sector = uint32_t(where[0] | where[1] << 8 | where[2] << 16 | uint32_t(where[3]) << 24);
    ASSERT_NE(sector, 0u) << "no commit record";
    const std::vector<uint8_t> zeros(512, 0);
    ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), off_t(512) * sector), 512);  // sector - 1, after the header
    ::close(fd);
  }
  env.ResetCounters();
  WriteCard(&env, path, 0x32);
  EXPECT_EQ(env.counters().syncs, 2u) << "the spoiled record was taken for sound";
  EXPECT_EQ(ReadCard(&env, path), Card(0x32));
}

// When the watch's queue fills up, the kernel drops events and says so: then no file counts as
// unchanged, also one whose own change was dropped.
TEST(FileWatchTest, EventsLostToAFullQueueCountAsChanges) {
  testing_support::TempDir dir;
  const std::string path = dir / "f.dat", other = dir / "g.dat";
  Env* env = Env::Default();
  size_t queue = 16384;
  if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> queue;
  WriteCard(env, other, 0x11);
  ASSERT_EQ(ReadCard(env, other), Card(0x11));
  WriteCard(env, path, 0x50);
  ASSERT_EQ(ReadCard(env, path), Card(0x50));
  // Events of the other file, each unlike the one before (alike ones are merged), fill the queue.
  const int fd = ::open(other.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint8_t first = 0;
  ASSERT_EQ(::pread(fd, &first, 1, 0), 1);
  for (size_t i = 0; i < queue / 2 + 16; ++i) {
    ASSERT_EQ(::pwrite(fd, &first, 1, 0), 1);  // the byte it holds: a modification event only
    ASSERT_EQ(::futimens(fd, nullptr), 0);
  }
  ::close(fd);
  ChangeCard(path, other, 0x50, 0x51, Way::kOtherDescriptor);
  EXPECT_EQ(ReadCard(env, path), Card(0x51)) << "a stale view";
}

// A host-pattern write and read ask for no time of the file: asking marks the times seen, and the
// kernel then stamps the next write with a fine-grained time, which dirties the inode and makes
// the next sync write it too. With the watch off, the times are asked for (else this counts
// nothing).
TEST(FileWatchTest, HostPatternWritesAndReadsAskForNoTimes) {
  testing_support::TempDir dir;
  const std::string path = dir / "f.dat";
  Env* env = Env::Default();
  WriteCard(env, path, 0x01);
  for (bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watched" : "by the times");
    SetFileWatchForTesting(watch);
    WriteCard(env, path, 0x02);  // the first open of the file in this mode
    time_queries = 0;
    counting = true;
    for (uint8_t fill = 0x10; fill < 0x14; ++fill) {
      WriteCard(env, path, fill);
      EXPECT_EQ(ReadCard(env, path), Card(fill));
    }
    counting = false;
    if (watch) {
      EXPECT_EQ(time_queries.load(), 0);
    } else {
      EXPECT_GT(time_queries.load(), 0);
    }
  }
  SetFileWatchForTesting(true);
}

// A file removed while this process has it open, and made again (ext4 tends to give the new file
// the freed inode's number): the new file is a file this process knows nothing of.
TEST(FileWatchTest, AFileRemovedWhileOpenAndMadeAgainIsNew) {
  testing_support::TempDir dir;
  const std::string path = dir / "f.dat";
  Env* env = Env::Default();
  int reused = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint8_t old_fill = uint8_t(0x30 + 2 * round), new_fill = uint8_t(old_fill + 1);
    WriteCard(env, path, old_fill);
    ASSERT_EQ(ReadCard(env, path), Card(old_fill));
    struct stat before {}, after{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    size_t changed = 0;
    const std::vector<uint8_t> bytes = Changed(Bytes(path), old_fill, new_fill, &changed);
    ASSERT_EQ(changed, kCard / kMini);
    {
      std::unique_ptr<CompoundFile> cf;
      ASSERT_TRUE(CompoundFile::Open(env, path, OpenMode::kReadWrite, Options{}, &cf).ok());
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    if (after.st_ino == before.st_ino) ++reused;
    EXPECT_EQ(ReadCard(env, path), Card(new_fill)) << "a stale view";
  }
  std::printf("the new file had the removed one's inode number in %d of 4 rounds\n", reused);
}

// Beneath an overlay file system the layers can be written without the overlay's files knowing:
// no watch is trusted there, and the times tell. Needs root to mount one.
TEST(FileWatchTest, WritesBeneathAnOverlayAreSeen) {
  testing_support::TempDir dir;
  for (const char* d : {"lower", "upper", "work", "merged"}) ::mkdir((dir / d).c_str(), 0755);
  const std::string options = "lowerdir=" + (dir / "lower") + ",upperdir=" + (dir / "upper") + ",workdir=" + (dir / "work");
  if (::geteuid() != 0 || ::mount("overlay", (dir / "merged").c_str(), "overlay", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount an overlay file system here";
  }
  const std::string path = dir / "merged/f.dat", beneath = dir / "upper/f.dat", other = dir / "g.dat";
  Env* env = Env::Default();
  WriteCard(env, other, 0x11);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint8_t old_fill = uint8_t(0x20 + 2 * round), new_fill = uint8_t(old_fill + 1);
    WriteCard(env, path, old_fill);
    ASSERT_EQ(ReadCard(env, path), Card(old_fill));
    ChangeCard(beneath, other, old_fill, new_fill, Way::kOtherDescriptor);
    EXPECT_EQ(ReadCard(env, path), Card(new_fill)) << "a stale view";
  }
  ::umount2((dir / "merged").c_str(), MNT_DETACH);
}

// Where no watch sees every writer, the times tell: with the watch off, every writer above is
// seen, and so is one that writes through a shared mapping it keeps across both opens (which
// makes no event, and only the times show).
class TimesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetFileWatchForTesting(false); }
  void TearDown() override { SetFileWatchForTesting(true); }
};

TEST_F(TimesTest, ChangesByEveryOtherWriterAreSeen) {
  testing_support::TempDir dir;
  const std::string path = dir / "f.dat", other = dir / "g.dat";
  Env* env = Env::Default();
  WriteCard(env, other, 0x11);
  uint8_t fill = 0x60;
  for (Way way : {Way::kOtherDescriptor, Way::kOtherProcess, Way::kRenameOver, Way::kTruncateAndWrite,
                  Way::kSharedMapping}) {
    SCOPED_TRACE(Name(way));
    WriteCard(env, path, fill);
    ASSERT_EQ(ReadCard(env, path), Card(fill));
    ChangeCard(path, other, fill, uint8_t(fill + 1), way);
    EXPECT_EQ(ReadCard(env, path), Card(uint8_t(fill + 1))) << "a stale view";
    fill = uint8_t(fill + 2);
  }
}

// The mapping is made before the open that learns the file and written after its close.
TEST_F(TimesTest, WritesThroughAMappingKeptAcrossOpensAreSeen) {
  testing_support::TempDir dir;
  const std::string path = dir / "f.dat";
  Env* env = Env::Default();
  WriteCard(env, path, 0x6E);
  uint8_t* map = nullptr;
  size_t size = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint8_t old_fill = uint8_t(0x70 + 2 * round), new_fill = uint8_t(old_fill + 1);
    WriteCard(env, path, old_fill);
    if (Bytes(path).size() != size) {  // the file grew: mapped whole again
      if (map != nullptr) ::munmap(map, size);
      size = Bytes(path).size();
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      map = static_cast<uint8_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
      ::close(fd);  // the mapping stays
      ASSERT_NE(static_cast<void*>(map), MAP_FAILED);
    }
    ASSERT_EQ(ReadCard(env, path), Card(old_fill));
    size_t changed = 0;
    const std::vector<uint8_t> after = Changed(std::vector<uint8_t>(map, map + size), old_fill, new_fill, &changed);
    ASSERT_EQ(changed, kCard / kMini);
    std::copy(after.begin(), after.end(), map);
    EXPECT_EQ(ReadCard(env, path), Card(new_fill)) << "a stale view";
  }
  ::munmap(map, size);
}

}  // namespace
}  // namespace cfb
