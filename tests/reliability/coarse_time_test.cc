// Another process writes the file between two stores of this one, on a file system that keeps
// whole seconds only (ext4 with 128-byte inodes, made in a loop-mounted image; needs root and
// mkfs.ext4). Two commits within one second can leave the file's times, its size and even its
// header as they were: what this process learned of the file before must not be taken for the
// truth after them.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "persist/local_data_storage_factory.h"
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

}  // namespace
}  // namespace reliability
