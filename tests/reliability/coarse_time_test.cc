// Another process writes the file between two stores of this one, on a file system that keeps
// whole seconds only (ext4 with 128-byte inodes, made in a loop-mounted image; needs root and
// mkfs.ext4). Two commits within one second can leave the file's times, its size and even its
// header as they were: what this process learned of the file before must not be taken for the
// truth after them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "persist/local_data_storage_factory.h"
#include "support/child_alarm.h"
#include "support/temp_dir.h"

namespace reliability {
namespace {

constexpr uint32_t kVcard = 2176;

std::vector<uint8_t> Card(uint8_t fill) { return std::vector<uint8_t>(kVcard, fill); }

int32_t WriteCard(const char* id, uint8_t fill) {
  Sptr<IStorageUser> store = LocalDataStorageFactory::instance()->createStorageUser();
  std::vector<uint8_t> card = Card(fill);
  return store ? store->writeVcard(id, card.data()) : -1;
}

std::vector<uint8_t> ReadCard(const char* id) {
  Sptr<IStorageUser> store = LocalDataStorageFactory::instance()->createStorageUser();
  std::vector<uint8_t> card(kVcard, 0);
  if (!store || store->readVcard(id, card.data()) != 0) return {};
  return card;
}

// A file system with whole-second times, mounted at mnt for the life of the object.
class CoarseTimeFs {
 public:
  explicit CoarseTimeFs(const std::string& dir) : image_(dir + "/fs.img"), mnt_(dir + "/mnt") {
    if (geteuid() != 0) {
      why_ = "needs root to mount a file system image";
      return;
    }
    std::filesystem::create_directory(mnt_);
    const std::string make = "truncate -s 16M '" + image_ + "' && mkfs.ext4 -q -F -I 128 '" + image_ +
                             "' > /dev/null 2>&1 && mount -o loop '" + image_ + "' '" + mnt_ + "' 2> /dev/null";
    if (std::system(make.c_str()) != 0) {
      why_ = "could not make and loop-mount an ext4 image with 128-byte inodes";
      return;
    }
    mounted_ = true;
  }
  ~CoarseTimeFs() {
    if (mounted_) umount2(mnt_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& dir() const { return mnt_; }

 private:
  std::string image_, mnt_, why_;
  bool mounted_ = false;
};

TEST(CoarseTimes, ChangesByAnotherProcessWithinOneSecondAreSeen) {
  persist_test::TempDir tmp;
  CoarseTimeFs fs(tmp.path());
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  std::filesystem::create_directory(fs.dir() + "/s");
  LocalDataStorageFactory::instance()->init(fs.dir(), "s");
  for (int round = 0; round < 4; ++round) {
    const uint8_t base = uint8_t(10 * round + 1);
    ASSERT_EQ(WriteCard("ann", base), 0);
    ASSERT_EQ(ReadCard("ann"), Card(base));  // this process has seen the file now
    // Another process commits twice, at once: same size, and the second commit's header may be
    // the first one's again.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      EndForkedChildInTime();
      const bool ok = WriteCard("ann", uint8_t(base + 1)) == 0 && WriteCard("ann", uint8_t(base + 2)) == 0;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadCard("ann"), Card(uint8_t(base + 2))) << "round " << round << ": a stale view";
    // A write of this process keeps the other's commits.
    ASSERT_EQ(WriteCard("bob", base), 0);
    EXPECT_EQ(ReadCard("ann"), Card(uint8_t(base + 2))) << "round " << round;
    EXPECT_EQ(ReadCard("bob"), Card(base)) << "round " << round;
  }
  LocalDataStorageFactory::instance()->init(tmp.path(), "s");
}

// Returns at the start of a new second of the clock the file system stamps files with.
void WaitForTheNextSecond() {
  struct timespec start {
  }, now{};
  clock_gettime(CLOCK_REALTIME, &start);
  do {
    usleep(1000);
    clock_gettime(CLOCK_REALTIME, &now);
  } while (now.tv_sec == start.tv_sec);
}

// What the file's identity is made of: the same before and after a change means nothing but the
// bytes tell it.
bool SameStat(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A writer other than this engine changes the card in place within the same second as the last
// commit, and leaves the file's size, header and commit record alone, as another program that
// edits records where they are would: the next store here reads the new bytes.
TEST(CoarseTimes, ACardChangedInPlaceWithinOneSecondIsSeen) {
  persist_test::TempDir tmp;
  CoarseTimeFs fs(tmp.path());
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  std::filesystem::create_directory(fs.dir() + "/s");
  LocalDataStorageFactory::instance()->init(fs.dir(), "s");
  const std::string file = fs.dir() + "/s/user.dat";
  int unseen_by_stat = 0;  // rounds whose change left the file's identity as it was
  for (int round = 0; round < 6 && unseen_by_stat < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint8_t old_fill = uint8_t(0x40 + 2 * round), new_fill = uint8_t(old_fill + 1);
    WaitForTheNextSecond();
    ASSERT_EQ(WriteCard("ann", old_fill), 0);
    ASSERT_EQ(ReadCard("ann"), Card(old_fill));  // this process has seen the file now
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    // The other writer: every 64-byte mini sector of the card, found by its bytes, rewritten.
    std::vector<uint8_t> bytes;
    {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> old_mini(64, old_fill), new_mini(64, new_fill);
    size_t rewritten = 0;
    for (size_t at = 0; at + 64 <= bytes.size(); at += 64) {
      if (!std::equal(old_mini.begin(), old_mini.end(), bytes.begin() + long(at))) continue;
      ASSERT_EQ(pwrite(fd, new_mini.data(), 64, off_t(at)), 64);
      ++rewritten;
    }
    close(fd);
    ASSERT_EQ(rewritten, kVcard / 64) << "the card is not where its bytes say";
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    if (SameStat(before, after)) ++unseen_by_stat;
    EXPECT_EQ(ReadCard("ann"), Card(new_fill)) << "a stale view";
  }
  // Else the change always fell in a new second, and its times told it.
  EXPECT_GE(unseen_by_stat, 1) << "no change left the file's times as they were";
  LocalDataStorageFactory::instance()->init(tmp.path(), "s");
}

}  // namespace
}  // namespace reliability
