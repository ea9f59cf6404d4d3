// The lock registry on its own.
#include "persist/locks/file_lock_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "../support/alloc_hook.h"

namespace {

namespace platform = persist::platform;

// True when a thread other than the caller can take the lock (and gives it back).
bool freeForAnotherThread(platform::RecursiveLock* lock) {
  // Runs on a detached thread, not through std::async, whose future would block in its destructor
  // until the task ends. With a lock that is held elsewhere, the wait times out after 60 seconds
  // and the result is false instead of a hang. The pointer is captured by value, so a late thread
  // does not touch this frame.
  std::packaged_task<bool()> task([lock] {
    platform::enterLock(lock);
    platform::leaveLock(lock);
    return true;
  });
  auto done = task.get_future();
  std::thread(std::move(task)).detach();
  return done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

TEST(FileLockRegistry, NamesMatchByteForByte) {
  FileLockRegistry registry;
  platform::RecursiveLock* user = registry.lockFor("user.dat");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(registry.lockFor(std::string("user.dat")), user);
  const std::set<platform::RecursiveLock*> others = {registry.lockFor("USER.DAT"), registry.lockFor("user.da"),
                                                     registry.lockFor("user.dat "), registry.lockFor("qun.dat"),
                                                     registry.lockFor("")};
  EXPECT_EQ(others.size(), 5u);
  EXPECT_EQ(others.count(user), 0u);
  EXPECT_EQ(others.count(nullptr), 0u);
}

TEST(FileLockRegistry, ClearAllEmptiesTheTableAndLaterLookupsGetNewFreeLocks) {
  FileLockRegistry registry;
  registry.clearAll();  // on an empty registry
  platform::RecursiveLock* old = registry.lockFor("user.dat");
  // Two enters need two leaves: the lock has to be free again before clearAll, and old is not used
  // after it.
  platform::enterLock(old);
  platform::enterLock(old);  // recursive on the owning thread
  platform::leaveLock(old);
  platform::leaveLock(old);
  registry.clearAll();
  registry.clearAll();
  platform::RecursiveLock* fresh = registry.lockFor("user.dat");
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(freeForAnotherThread(fresh));
  EXPECT_EQ(registry.lockFor("user.dat"), fresh);
}

// A store holds its lock from holdFor to letGo; clearAll (a factory's init) in between keeps that
// lock and its entry, and destroys the others.
TEST(FileLockRegistry, ClearAllKeepsTheLocksThatLivingStoresHold) {
  FileLockRegistry registry;
  platform::RecursiveLock* held = registry.holdFor("user.dat");
  ASSERT_NE(held, nullptr);
  platform::enterLock(held);
  registry.lockFor("qun.dat");
  registry.clearAll();
  // A new lock first: a destroyed one's memory would go to it, not come back as "user.dat"'s.
  registry.lockFor("other.dat");
  EXPECT_EQ(registry.lockFor("user.dat"), held);
  EXPECT_EQ(registry.holdFor("user.dat"), held);  // a second store, waiting for the first
  platform::leaveLock(held);
  registry.letGo("user.dat");
  registry.clearAll();
  EXPECT_EQ(registry.lockFor("user.dat"), held);  // the second store still holds it
  registry.letGo("user.dat");
  registry.clearAll();
  platform::RecursiveLock* fresh = registry.lockFor("user.dat");
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(freeForAnotherThread(fresh));
}

TEST(FileLockRegistry, AFailedAllocationStaysNullUntilClearAll) {
  FileLockRegistry registry;
  // Size 0 matches any std::nothrow request on this thread, so the first one made inside the next
  // lookup yields null.
  persist_test::failNothrowAllocation(0);
  EXPECT_EQ(registry.lockFor("user.dat"), nullptr);
  ASSERT_TRUE(persist_test::stopFailingAllocations());
  // The planned failure is already spent, so this null can only come from what the registry
  // remembered for the name.
  EXPECT_EQ(registry.lockFor("user.dat"), nullptr);  // no second try
  EXPECT_NE(registry.lockFor("qun.dat"), nullptr);
  registry.clearAll();
  EXPECT_NE(registry.lockFor("user.dat"), nullptr);
}

TEST(FileLockRegistry, ConcurrentFirstLookupsOfANameShareOneLock) {
  FileLockRegistry registry;
  constexpr int kThreads = 8;
  std::vector<std::future<std::vector<platform::RecursiveLock*>>> results;
  std::promise<void> start;
  std::shared_future<void> go = start.get_future().share();
  for (int t = 0; t < kThreads; ++t) {
    // The threads all block on go and then look up the same names in the same order, which makes
    // simultaneous first lookups likely. Each lambda owns a copy of the shared future.
    results.push_back(std::async(std::launch::async, [&registry, go] {
      go.wait();
      std::vector<platform::RecursiveLock*> seen;
      for (int i = 0; i < 200; ++i) seen.push_back(registry.lockFor("name" + std::to_string(i)));
      return seen;
    }));
  }
  start.set_value();
  const std::vector<platform::RecursiveLock*> reference = results[0].get();
  // Vectors compare position by position: name i must have given the same lock on every thread.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(results[t].get(), reference);
  EXPECT_EQ(std::set<platform::RecursiveLock*>(reference.begin(), reference.end()).size(), 200u);
}

}  // namespace
