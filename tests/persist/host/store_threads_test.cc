// Stores on several threads: one file name, one owner thread at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "host_support.h"

namespace {

using persist_test::DataDir;
using persist_test::kGenerousWait;
using persist_test::onOtherThread;

TEST(StoreThreads, UserStoreWaitsForAnotherThreadsUserStoreWhileAGroupStoreDoesNot) {
  DataDir dir;
  LocalDataStorageFactory* factory = LocalDataStorageFactory::instance();

  // Thread one: a user store that lives until it is told to go.
  std::promise<void> firstMayGo;
  std::promise<void> firstCreated;
  std::atomic<bool> firstGoing{false};
  auto first = onOtherThread([&, mayGo = firstMayGo.get_future()] {
    auto store = factory->createStorageUser();
    const bool wrote = store && store->writeVersion("shared", "first", 5) == 0;
    firstCreated.set_value();
    mayGo.wait();
    firstGoing = true;
    store.reset();
    return wrote;
  });
  ASSERT_EQ(firstCreated.get_future().wait_for(kGenerousWait), std::future_status::ready);

  // Thread two: asks for a user store too, and must wait for thread one's to go.
  std::atomic<bool> secondAsking{false};
  std::atomic<bool> secondCreated{false};
  auto second = onOtherThread([&] {
    secondAsking = true;
    auto store = factory->createStorageUser();
    secondCreated = true;
    const bool afterFirst = firstGoing.load();
    char buffer[16];
    std::uint32_t size = sizeof buffer;
    // The first store's file was closed before its lock was left: this one opened it.
    const bool read = store && store->readVersion("shared", buffer, &size) == 0 && std::string(buffer, size) == "first";
    return afterFirst && read;
  });

  // Thread three: a group store is not held up by the user stores.
  auto third = onOtherThread([&] {
    auto store = factory->createStorageQun();
    return store && store->writeVersion("group", "g", 1) == 0;
  });
  ASSERT_EQ(third.wait_for(kGenerousWait), std::future_status::ready);
  EXPECT_TRUE(third.get());

  while (!secondAsking) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(secondCreated);  // still waiting: the first store exists

  firstMayGo.set_value();
  ASSERT_EQ(first.wait_for(kGenerousWait), std::future_status::ready);
  EXPECT_TRUE(first.get());
  ASSERT_EQ(second.wait_for(kGenerousWait), std::future_status::ready);
  EXPECT_TRUE(second.get());
}

}  // namespace
