// The factory and the files behind its stores, as a host sees them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../support/alloc_hook.h"
#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "host_support.h"

namespace {

namespace fs = std::filesystem;
using persist_test::DataDir;
using persist_test::pattern;
using persist_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

LocalDataStorageFactory* factory() { return LocalDataStorageFactory::instance(); }

// Threads asking at once get the one factory, and a directory named on one thread is where a
// store made on another writes.
TEST(Factory, EveryThreadSharesOneInstanceAndItsDirectory) {
  std::vector<std::future<LocalDataStorageFactory*>> asked;
  for (int i = 0; i < 8; ++i) asked.push_back(std::async(std::launch::async, factory));
  LocalDataStorageFactory* mine = factory();
  ASSERT_NE(mine, nullptr);
  for (auto& other : asked) EXPECT_EQ(other.get(), mine);

  TempDir dir;
  fs::create_directories(dir / "x");
  mine->init(dir.path(), "x");
  const bool written = std::async(std::launch::async, [] {
                         auto users = factory()->createStorageUser();
                         return users && users->writeVersion("u", "1", 1) == 0;
                       }).get();
  EXPECT_TRUE(written);
  EXPECT_TRUE(fs::is_regular_file(dir / "x/user.dat"));
}

// Backslashes in either part count as separators on the host too: a base of tmp\deep with the
// sub-directory a\b must put the files in tmp/deep/a/b. The directories are made first, because a
// store does not create them.
TEST(Factory, PathsJoinTheDirectoryPairWithBackslashes) {
  struct Case {
    std::string baseSuffix;  // appended to the temporary directory
    std::string sub;
    std::string makeDirs;  // relative to the temporary directory
    std::string fileDir;   // where the two files must appear
  };
  const Case cases[] = {
      {"", "12345", "12345", "12345"},
      {"", "", "", ""},       // dir\\user.dat: two separators in a row
      {"\\", "s", "s", "s"},  // a base ending in a backslash
      {"\\deep", "a\\b", "deep/a/b", "deep/a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("base +'" + c.baseSuffix + "' sub '" + c.sub + "'");
    TempDir dir;
    if (!c.makeDirs.empty()) fs::create_directories(dir / c.makeDirs);
    factory()->init(dir.path() + c.baseSuffix, c.sub);
    {
      auto users = factory()->createStorageUser();
      auto groups = factory()->createStorageQun();
      ASSERT_TRUE(users && groups);
      // A count of one shows that the factory keeps no handle of its own, so dropping this one
      // closes the store.
      EXPECT_EQ(users.useCount(), 1u);
      EXPECT_EQ(users->writeVersion("u", "1", 1), 0);
      EXPECT_EQ(groups->writeVersion("g", "1", 1), 0);
    }
    const std::string at = c.fileDir.empty() ? dir.path() : dir / c.fileDir;
    EXPECT_TRUE(fs::is_regular_file(at + "/user.dat"));
    EXPECT_TRUE(fs::is_regular_file(at + "/qun.dat"));
  }
}

TEST(Factory, FirstStoreLeavesAnEmptyCompoundFileOfTheDefaultForm) {
  DataDir dir;
  factory()->createStorageUser().reset();
  const Bytes bytes = persist_test::readBytes(dir.file("user.dat"));
  ASSERT_GE(bytes.size(), 512u);
  const Bytes signature = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), signature);
  EXPECT_EQ(bytes[0x1A], 3);  // major version 3
  EXPECT_EQ(bytes[0x1E], 9);  // 512-byte sectors
  cfb::CheckReport report;
  ASSERT_TRUE(cfb::CheckFile(cfb::Env::Default(), dir.file("user.dat"), {}, &report).ok());
  EXPECT_TRUE(report.ok());
  std::unique_ptr<cfb::CompoundFile> file;
  ASSERT_TRUE(
      cfb::CompoundFile::Open(cfb::Env::Default(), dir.file("user.dat"), cfb::OpenMode::kReadOnly, {}, &file).ok());
  std::vector<cfb::EntryInfo> children;
  ASSERT_TRUE(file->Root().List(&children).ok());
  EXPECT_TRUE(children.empty());
}

TEST(Factory, InitAgainSendsLaterStoresToTheNewPair) {
  DataDir first;
  // The temporary handle dies at the end of the statement, so the file is closed again before the
  // next store is made.
  ASSERT_EQ(factory()->createStorageUser()->writeVersion("id", "one", 3), 0);
  DataDir second;  // init with the second pair
  char buffer[8];
  std::uint32_t size = sizeof buffer;
  // The new pair has a file of its own without this record, hence -1; finding "one" here would
  // mean that the store still used the first directory.
  EXPECT_EQ(factory()->createStorageUser()->readVersion("id", buffer, &size), -1);
  EXPECT_TRUE(fs::exists(second.file("user.dat")));
  // Another DataDir would make a fresh directory, so the first pair is given to init by hand.
  factory()->init(first.root().path(), "data");
  size = sizeof buffer;
  EXPECT_EQ(factory()->createStorageUser()->readVersion("id", buffer, &size), 0);
  EXPECT_EQ(std::string(buffer, size), "one");
}

// Files that a store cannot use: it is still handed out, answers -1 to everything and leaves the
// place as it found it.
TEST(Factory, UnusableFilesGiveAStoreThatRefusesEverything) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> prepare;
  };
  const Bytes notCompound = {'n', 'o', 't', ' ', 'a', ' ', 'c', 'f', 'b', '\n'};
  const Case cases[] = {
      {"missing directory", [](const TempDir&) {}},
      {"directory at the path", [](const TempDir& d) { fs::create_directories(d / "data/user.dat"); }},
      {"not a compound file",
       [&](const TempDir& d) {
         fs::create_directory(d / "data");
         persist_test::writeBytes(d / "data/user.dat", notCompound);
       }},
      {"read-only file",
       [](const TempDir& d) {
         fs::create_directory(d / "data");
         {
           std::unique_ptr<cfb::CompoundFile> file;
           ASSERT_TRUE(cfb::CompoundFile::Create(cfb::Env::Default(), d / "data/user.dat", {}, &file).ok());
         }
         ASSERT_EQ(chmod((d / "data/user.dat").c_str(), 0444), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir);
    const std::string path = dir / "data/user.dat";
    const bool existed = fs::exists(path);
    const Bytes before = fs::is_regular_file(path) ? persist_test::readBytes(path) : Bytes();
    factory()->init(dir.path(), "data");
    {
      auto store = factory()->createStorageUser();
      ASSERT_TRUE(store);
      EXPECT_EQ(store.useCount(), 1u);
      persist_test::expectEveryOperationFails(*store, USER_VCARD_SIZE);
    }
    EXPECT_EQ(fs::exists(path), existed);
    EXPECT_EQ(fs::exists(dir / "data"), existed);
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(persist_test::readBytes(path), before);
    }
  }
}

TEST(Factory, SecondStoreOnTheSameThreadGetsNoFileWhileTheFirstWorks) {
  DataDir dir;
  auto first = factory()->createStorageUser();
  auto second = factory()->createStorageUser();  // does not wait: the lock is recursive
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  persist_test::expectEveryOperationFails(*second, USER_VCARD_SIZE);
  EXPECT_EQ(first->writeVersion("id", "v", 1), 0);
  second.reset();
  EXPECT_EQ(first->removeEntry("id"), 0);
  // Such a store stays without a file for its whole life, also once the first is gone.
  auto third = factory()->createStorageUser();
  first.reset();
  persist_test::expectEveryOperationFails(*third, USER_VCARD_SIZE);
  third.reset();
  EXPECT_EQ(factory()->createStorageUser()->writeVersion("id", "v", 1), 0);
}

// Vcard streams that the stores did not write: longer ones give -2 with the buffer untouched,
// shorter ones are read whole and leave the rest of the buffer alone.
TEST(Factory, StoredVcardsOfOtherLengths) {
  struct Case {
    const char* file;
    std::uint32_t recordSize;
    // Added to recordSize. The signed 64-bit type makes the sum signed, so -100 shortens the
    // record instead of wrapping around.
    std::int64_t delta;
    std::int32_t result;
  };
  const Case cases[] = {
      {"user.dat", USER_VCARD_SIZE, 1, -2},
      {"user.dat", USER_VCARD_SIZE, -100, 0},
      {"qun.dat", QUN_VCARD_SIZE, 1, -2},
      {"qun.dat", QUN_VCARD_SIZE, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " delta " + std::to_string(c.delta));
    DataDir dir;
    const Bytes stored = pattern(static_cast<std::size_t>(c.recordSize + c.delta), 3);
    {
      // The file is written directly through the compound file library, because writeVcard can
      // only produce records of the fixed length. The scope closes it before the store opens the
      // same path.
      std::unique_ptr<cfb::CompoundFile> file;
      ASSERT_TRUE(cfb::CompoundFile::Create(cfb::Env::Default(), dir.file(c.file), {}, &file).ok());
      cfb::Storage entry;
      cfb::Stream stream;
      // The storage and stream names must be those that the store looks up for the id "odd", or
      // the read would give -1.
      ASSERT_TRUE(file->Root().CreateStorage(u"odd", &entry).ok());
      ASSERT_TRUE(entry.CreateStream(u"vcard", &stream).ok());
      ASSERT_TRUE(stream.WriteAt(0, stored.data(), stored.size()).ok());
      ASSERT_TRUE(file->Commit().ok());
    }
    Bytes buffer(c.recordSize, 0xEE);
    std::int32_t result = 0;
    if (std::string(c.file) == "user.dat") {
      result = factory()->createStorageUser()->readVcard("odd", buffer.data());
    } else {
      result = factory()->createStorageQun()->readVcard("odd", buffer.data());
    }
    EXPECT_EQ(result, c.result);
    // With delta -100 the first USER_VCARD_SIZE - 100 bytes are the record and the last 100 are
    // still 0xEE; with -2 all of them are.
    Bytes expected(c.recordSize, 0xEE);
    if (c.result == 0) std::copy(stored.begin(), stored.end(), expected.begin());
    EXPECT_EQ(buffer, expected);
  }
}

// Out of memory while creating: an empty handle, and nothing left behind that holds the file or
// its lock, whichever allocation failed.
TEST(Factory, AllocationFailureGivesAnEmptyHandleAndNoOwnerlessStore) {
  struct Case {
    const char* name;
    std::size_t size;  // 0: the first std::nothrow allocation, which is the store object
    int skip;
  };
  const Case cases[] = {
      {"store object", 0, 0},
      {"count word", sizeof(std::uint32_t), 0},
      {"lock word", sizeof(std::uint32_t), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir dir;
    persist_test::failNothrowAllocation(c.size, c.skip);
    auto lost = factory()->createStorageUser();
    ASSERT_TRUE(persist_test::stopFailingAllocations());
    EXPECT_TRUE(lost.empty());
    EXPECT_EQ(fs::exists(dir.file("user.dat")), c.size != 0);

    // The file is closed and the lock free again: a store on another thread gets both at once.
    auto other = persist_test::onOtherThread([] { return factory()->createStorageUser()->writeVersion("id", "v", 1); });
    ASSERT_EQ(other.wait_for(persist_test::kGenerousWait), std::future_status::ready);
    EXPECT_EQ(other.get(), 0);
  }
}

}  // namespace
