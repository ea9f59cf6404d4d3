// The stores below the factory: failure handling on an in-memory file system with injected
// faults, and deletion through every interface.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.h"
#include "cfb/testing/fault_env.h"
#include "damaged_tree_cases.h"
#include "cfb/testing/mem_env.h"
#include "persist/locks/file_lock_registry.h"
#include "persist/platform/linux_test_env.h"
#include "persist/storage/local_data_storage_qun.h"
#include "persist/storage/local_data_storage_user.h"

namespace {

constexpr const char* kMemPath = "mem\\user.dat";

// One record of a user of the damaged-tree file (damaged_tree_cases.h) through the store, and what
// it was written as; "<none>" where the read fails.
std::string readUserRecord(IStorageUser& store, size_t user, size_t record) {
  const char* id = cfbtest::kUserIds[user].c_str();
  std::string buffer(8192, '\0');
  std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
  std::int32_t result = -1;
  if (record == 0) result = store.readPhoto(id, buffer.data(), &size);
  if (record == 1) {
    result = store.readVcard(id, buffer.data());
    size = USER_VCARD_SIZE;
  }
  if (record == 2) result = store.readVersion(id, buffer.data(), &size);
  if (result != 0) return "<none>";
  buffer.resize(size);
  return buffer;
}

std::string expectedUserRecord(size_t user, size_t record) {
  const std::vector<std::uint8_t> bytes = cfbtest::UserRecord(user, record);
  return std::string(bytes.begin(), bytes.end());
}

class MemFiles : public ::testing::Test {
 protected:
  MemFiles() {
    files.MakeDirectory("mem");
    persist::platform::useEnvForTesting(&env);
  }
  ~MemFiles() override { persist::platform::useEnvForTesting(nullptr); }

  std::string readPhoto(IStorageUser& store, const char* id) {
    std::string buffer(64, '\0');
    std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
    if (store.readPhoto(id, buffer.data(), &size) != 0) return "<none>";
    buffer.resize(size);
    return buffer;
  }

  std::string readVersion(IStorageUser& store, const char* id) {
    std::string buffer(16384, '\0');
    std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
    if (store.readVersion(id, buffer.data(), &size) != 0) return "<none>";
    buffer.resize(size);
    return buffer;
  }

  cfb::MemEnv files;
  cfb::FaultEnv env{&files};  // the stores' Env
};

// Whatever file call fails during a change, the change is all or nothing: the store and the file
// hold either the old records or the new ones, never a mix or a damaged record, and the entry's
// other records are never lost (an entry that fails to open is not replaced).
TEST_F(MemFiles, AChangeIsAllOrNothingWhicheverFileCallFails) {
  struct Change {
    const char* name;
    std::function<std::int32_t(IStorageUser&)> apply;
    std::string versionAfter;
    bool keepsPhoto;
  };
  const std::string big(9000, 'n');  // moves the record out of the small-stream area
  const Change changes[] = {
      {"rewrite", [](IStorageUser& s) { return s.writeVersion("id", "new", 3); }, "new", true},
      {"rewrite large", [&](IStorageUser& s) { return s.writeVersion("id", big.data(), 9000); }, big, true},
      {"write elsewhere", [](IStorageUser& s) { return s.writePhoto("other", "p", 1); }, "old", true},
      {"remove", [](IStorageUser& s) { return s.removeEntry("id"); }, "<none>", false},
  };
  struct Fault {
    const char* name;
    bool sticky;
    cfb::Code code;
  };
  const Fault faults[] = {
      {"I/O error from then on", true, cfb::Code::kIoError},
      {"one I/O error", false, cfb::Code::kIoError},
      {"disk full", true, cfb::Code::kNoSpace},
  };
  auto freshStore = [&] {
    files.Remove("mem/user.dat");
    auto store = std::make_unique<LocalDataStorageUser>(kMemPath);
    EXPECT_EQ(store->writeVersion("id", "old", 3), 0);
    EXPECT_EQ(store->writePhoto("id", "keep", 4), 0);
    return store;
  };
  for (const Change& change : changes) {
    std::uint64_t calls = 0;  // what the change costs without faults
    {
      auto store = freshStore();
      env.ResetCounters();
      ASSERT_EQ(change.apply(*store), 0);
      calls = env.counters().calls;
    }
    ASSERT_GT(calls, 0u);
    for (const Fault& fault : faults) {
      int failures = 0;
      for (std::uint64_t call = 1; call <= calls; ++call) {
        SCOPED_TRACE(std::string(change.name) + ", " + fault.name + " at call " + std::to_string(call));
        auto store = freshStore();
        cfb::FaultEnv::Faults plan;
        plan.fail_call = call;
        plan.sticky = fault.sticky;
        plan.fail_code = fault.code;
        env.SetFaults(plan);
        const std::int32_t result = change.apply(*store);
        env.ClearFaults();
        const std::string expected = result == 0 ? change.versionAfter : "old";
        if (result != 0) ++failures;
        EXPECT_EQ(readVersion(*store, "id"), expected) << "result " << result;
        store.reset();
        store = std::make_unique<LocalDataStorageUser>(kMemPath);
        EXPECT_EQ(readVersion(*store, "id"), expected) << "in the file; result " << result;
        const bool photoKept = result != 0 || change.keepsPhoto;
        EXPECT_EQ(readPhoto(*store, "id"), photoKept ? "keep" : "<none>") << "result " << result;
      }
      EXPECT_GT(failures, 0) << change.name << ", " << fault.name;
    }
  }
}

// A store that finds no file is overtaken, between its existence test and its create, by another
// store that creates the file, commits records and closes it. The late creator opens that file
// instead of replacing it, on the real file system and in memory alike.
namespace race {
std::string path;
int creates = 0;
void overtake() {
  if (creates++ != 0) return;  // only the first creator is held; the other one goes through
  LocalDataStorageUser early(path.c_str());
  EXPECT_EQ(early.writeVersion("early", "v1", 2), 0);
  EXPECT_EQ(early.writePhoto("early", "photo", 5), 0);
}
}  // namespace race

TEST(StoreCreate, AFileMadeBetweenTheExistenceTestAndTheCreateIsOpenedNotReplaced) {
  for (bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "in memory" : "on disk");
    persist_test::TempDir dir;
    cfb::MemEnv env;
    env.MakeDirectory("mem");
    if (inMemory) persist::platform::useEnvForTesting(&env);
    race::path = inMemory ? kMemPath : dir.path() + "\\user.dat";
    race::creates = 0;
    persist::platform::onCreateForTesting(&race::overtake);
    auto late = std::make_unique<LocalDataStorageUser>(race::path.c_str());
    persist::platform::onCreateForTesting(nullptr);
    EXPECT_EQ(race::creates, 2);
    char buffer[16];
    std::uint32_t size = sizeof buffer;
    EXPECT_EQ(late->readVersion("early", buffer, &size), 0);
    EXPECT_EQ(std::string(buffer, size), "v1");
    EXPECT_EQ(late->writeVersion("late", "v2", 2), 0);
    late.reset();
    LocalDataStorageUser again(race::path.c_str());
    size = sizeof buffer;
    EXPECT_EQ(again.readPhoto("early", buffer, &size), 0);
    EXPECT_EQ(std::string(buffer, size), "photo");
    size = sizeof buffer;
    EXPECT_EQ(again.readVersion("late", buffer, &size), 0);
    EXPECT_EQ(std::string(buffer, size), "v2");
    persist::platform::useEnvForTesting(nullptr);
  }
}

// An Env that counts the path lookups made through it: opens, existence tests and creates.
class LookupCounter final : public cfb::Env {
 public:
  explicit LookupCounter(cfb::Env* base) : base_(base) {}
  cfb::Status Open(const std::string& path, cfb::OpenMode mode, std::unique_ptr<cfb::File>* out) override {
    ++lookups;
    return base_->Open(path, mode, out);
  }
  bool Exists(const std::string& path) override {
    ++lookups;
    return base_->Exists(path);
  }
  cfb::Status CreateWith(const std::string& path, const void* image, size_t n, bool sync,
                         std::unique_ptr<cfb::File>* out) override {
    ++lookups;
    return base_->CreateWith(path, image, n, sync, out);
  }
  cfb::Status CreateNewWith(const std::string& path, const void* image, size_t n, bool sync,
                            std::unique_ptr<cfb::File>* out) override {
    ++lookups;
    return base_->CreateNewWith(path, image, n, sync, out);
  }
  int lookups = 0;

 private:
  cfb::Env* base_;
};

// A store opens its file before anything else: a file that is there costs one path lookup (a
// host makes a store for every call), a missing one is then created.
TEST(StoreOpen, AnExistingFileCostsOnePathLookup) {
  cfb::MemEnv files;
  files.MakeDirectory("mem");
  LookupCounter env(&files);
  persist::platform::useEnvForTesting(&env);
  {
    LocalDataStorageUser created(kMemPath);
    EXPECT_EQ(created.writeVersion("id", "v1", 2), 0);
  }
  env.lookups = 0;
  {
    LocalDataStorageUser store(kMemPath);
    char buffer[16];
    std::uint32_t size = sizeof buffer;
    EXPECT_EQ(store.readVersion("id", buffer, &size), 0);
    EXPECT_EQ(std::string(buffer, size), "v1");
  }
  EXPECT_EQ(env.lookups, 1);
  persist::platform::useEnvForTesting(nullptr);
}

// Deleting a store through one of its interfaces closes its file and gives up its lock: a store
// on another thread then gets both. The wait has no deadline (a slow machine is no failure; a
// store that never gets its lock is stopped by the test runner's timeout), but every 10 s
// without an answer it says how far the other thread got, so that a slow run shows where the
// time goes: the thread's start, the store's creation (its lock, then its file), or the write.
template <class Concrete, class Interface>
void deleteThrough(const std::string& path) {
  auto* store = new Concrete(path.c_str());
  Interface* seen = store;
  EXPECT_EQ(static_cast<void*>(seen), static_cast<void*>(store));  // one address
  delete seen;
  enum Phase { kNotStarted, kCreating, kWriting, kDone };
  static const char* const kPhaseNames[] = {"has not started", "is creating its store", "is writing", "is done"};
  std::atomic<int> phase{kNotStarted};
  std::packaged_task<std::int32_t()> task([path, &phase] {
    phase = kCreating;
    Concrete again(path.c_str());
    phase = kWriting;
    const std::int32_t result = again.writeVersion("id", "v", 1);
    phase = kDone;
    return result;
  });
  auto result = task.get_future();
  std::thread other(std::move(task));
  const auto start = std::chrono::steady_clock::now();
  while (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::fprintf(stderr, "deleteThrough: after %lld s the other thread %s\n", static_cast<long long>(waited.count()),
                 kPhaseNames[phase.load()]);
  }
  other.join();
  EXPECT_EQ(result.get(), 0);
}

TEST(StoreObjects, DeletingThroughAnyInterfaceReleasesFileAndLock) {
  persist_test::TempDir dir;
  const std::string users = dir.path() + "\\user.dat";
  const std::string groups = dir.path() + "\\qun.dat";
  deleteThrough<LocalDataStorageUser, IStorageCommon>(users);
  deleteThrough<LocalDataStorageUser, IStorageUser>(users);
  deleteThrough<LocalDataStorageQun, IStorageCommon>(groups);
  deleteThrough<LocalDataStorageQun, IStorageQun>(groups);
}

}  // namespace

namespace {

// The offsets of the size fields of the directory entries of streams named "photo".
std::vector<size_t> photoSizeFields(const std::vector<std::uint8_t>& bytes) {
  static const std::uint8_t name[] = {'p', 0, 'h', 0, 'o', 0, 't', 0, 'o', 0, 0, 0};
  std::vector<size_t> out;
  for (size_t at = 512; at + 128 <= bytes.size(); at += 128) {
    if (std::memcmp(bytes.data() + at, name, sizeof name) == 0 && bytes[at + 0x40] == sizeof name &&
        bytes[at + 0x42] == 2) {
      out.push_back(at + 0x78);
    }
  }
  return out;
}

}  // namespace

// A stored size that the file cannot hold is damage: the record reads as -1 (not -2 with a size
// a host would allocate), the other records still read, and changes are refused.
// init (which empties the lock registry) while a store lives keeps that store's lock: the store
// goes on under it, and a store made afterwards on another thread waits for it and then finds
// the file free.
TEST_F(MemFiles, InitWhileAStoreLivesKeepsItsLock) {
  FileLockRegistry* registry = FileLockRegistry::instance();
  auto first = std::make_unique<LocalDataStorageUser>(kMemPath);
  persist::platform::RecursiveLock* lock = registry->lockFor("user.dat");
  registry->clearAll();
  // A new lock first: a destroyed one's memory would go to it, not come back as "user.dat"'s.
  registry->lockFor("other.dat");
  EXPECT_EQ(registry->lockFor("user.dat"), lock);
  EXPECT_EQ(first->writeVersion("ann", "v1", 2), 0);
  std::atomic<bool> firstGone{false};
  auto second = std::async(std::launch::async, [&] {
    LocalDataStorageUser store(kMemPath);
    const bool waited = firstGone.load();
    return std::make_pair(waited, store.writeVersion("ann", "v2", 2));
  });
  EXPECT_EQ(first->writeVersion("bob", "v1", 2), 0);
  firstGone = true;
  first.reset();
  const auto [waited, written] = second.get();
  EXPECT_TRUE(waited);
  EXPECT_EQ(written, 0);
  LocalDataStorageUser after(kMemPath);
  EXPECT_EQ(readVersion(after, "ann"), "v2");
  EXPECT_EQ(readVersion(after, "bob"), "v1");
}

TEST_F(MemFiles, ASizePastTheFileIsDamage) {
  const std::string photo(5000, 'p');
  {
    LocalDataStorageUser store(kMemPath);
    ASSERT_EQ(store.writePhoto("ann", photo.data(), 5000), 0);
    ASSERT_EQ(store.writePhoto("bob", "b", 1), 0);
  }
  // The name the platform gave the engine: with '/' on Linux, as given on Windows.
  const std::string file = files.Contents("mem/user.dat").empty() ? kMemPath : "mem/user.dat";
  std::vector<std::uint8_t> bytes = files.Contents(file);
  // Ann's entry, and the copy of the directory sector the last commit replaced, which stays
  // until the next commit clears it.
  const std::vector<size_t> fields = photoSizeFields(bytes);
  ASSERT_GE(fields.size(), 2u);
  for (size_t ann : fields) {
    if (bytes[ann] == 1) continue;                                      // bob's
    for (int i = 0; i < 4; ++i) bytes[ann + i] = i == 0 ? 0x00 : 0xF0;  // 0xF0F0F000: 4 GB
  }
  files.SetContents(file, bytes);

  LocalDataStorageUser store(kMemPath);
  std::string buffer(64, '\0');
  std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
  EXPECT_EQ(store.readPhoto("ann", buffer.data(), &size), -1) << "size " << size;
  EXPECT_EQ(readPhoto(store, "bob"), "b");
  EXPECT_EQ(store.writeVersion("carl", "v", 1), -1);
  EXPECT_EQ(readPhoto(store, "bob"), "b");
}

namespace {

// The records of every user of the damaged-tree file, each read by a store of its own (what one
// lookup learns must not decide what the next returns); "<none>" where the read fails.
std::map<std::pair<size_t, size_t>, std::string> readAllUsers() {
  std::map<std::pair<size_t, size_t>, std::string> out;
  for (size_t u = 0; u < cfbtest::kUserIds.size(); ++u) {
    for (size_t r = 0; r < cfbtest::kUserRecords.size(); ++r) {
      LocalDataStorageUser store(kMemPath);
      out[{u, r}] = readUserRecord(store, u, r);
    }
  }
  return out;
}

}  // namespace

// A file whose storage trees reach an entry twice or link to no entry (damaged_tree_cases.h):
// every change a host makes, a new id, a record of an existing id or an id's removal, answers -1
// and leaves the file's bytes as they were; the store goes on reading the intact ids' records.
TEST_F(MemFiles, ADamagedTreeRefusesEveryChangeAndNoOtherIdsRecordsChange) {
  struct Change {
    std::string name;
    size_t target;  // the user it is about; kUserIds.size() for a new one
    std::function<std::int32_t(IStorageUser&)> apply;
  };
  std::vector<Change> changes = {
      {"new id", cfbtest::kUserIds.size(), [](IStorageUser& s) { return s.writeVersion("zoe", "v", 1); }}};
  const std::string photo(5000, 'n');
  for (size_t u = 0; u < cfbtest::kUserIds.size(); ++u) {
    const std::string id = cfbtest::kUserIds[u];
    changes.push_back({"photo of " + id, u, [id, &photo](IStorageUser& s) {
                         return s.writePhoto(id.c_str(), photo.data(), static_cast<std::uint32_t>(photo.size()));
                       }});
    changes.push_back({"version of " + id, u, [id](IStorageUser& s) { return s.writeVersion(id.c_str(), "v", 1); }});
    changes.push_back({"remove " + id, u, [id](IStorageUser& s) { return s.removeEntry(id.c_str()); }});
  }
  // The name the platform gives the engine: with '/' on Linux, as given on Windows.
  { LocalDataStorageUser created(kMemPath); }
  const std::string file = files.Contents("mem/user.dat").empty() ? kMemPath : "mem/user.dat";
  for (const cfbtest::DamagedTreeCase& c : cfbtest::DamagedTreeCases()) {
    cfbtest::Users users;
    cfbtest::CfbBuilder b = cfbtest::UsersFile(&users);
    c.fault(b, users);
    const std::vector<std::uint8_t> bytes = b.Bytes();
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(c.name) + ", " + change.name);
      files.SetContents(file, bytes);
      const auto before = readAllUsers();
      {
        LocalDataStorageUser store(kMemPath);
        EXPECT_EQ(change.apply(store), -1);
        for (size_t u : c.intact) {
          for (size_t r = 0; r < cfbtest::kUserRecords.size() && u != change.target; ++r)
            EXPECT_TRUE(readUserRecord(store, u, r) == expectedUserRecord(u, r))
                << cfbtest::kUserIds[u] << "'s " << cfbtest::kUserRecords[r];
        }
      }
      EXPECT_TRUE(files.Contents(file) == bytes) << "a refused change wrote to the file";
      const auto after = readAllUsers();
      for (const auto& [key, read] : before) {
        if (key.first == change.target) continue;
        EXPECT_TRUE(after.at(key) == read)
            << cfbtest::kUserIds[key.first] << "'s " << cfbtest::kUserRecords[key.second];
      }
    }
  }
}
