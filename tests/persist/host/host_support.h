// What the host-side tests share: the two store kinds side by side, and a check that a store
// without a file refuses everything.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/temp_dir.h"
#include "persist/local_data_storage_factory.h"

namespace persist_test {

struct UserKind {
  using Interface = IStorageUser;
  static constexpr std::uint32_t kVcardSize = USER_VCARD_SIZE;
  static Sptr<IStorageUser> create() { return LocalDataStorageFactory::instance()->createStorageUser(); }
};

struct QunKind {
  using Interface = IStorageQun;
  static constexpr std::uint32_t kVcardSize = QUN_VCARD_SIZE;
  static Sptr<IStorageQun> create() { return LocalDataStorageFactory::instance()->createStorageQun(); }
};

// A directory pair (tmp, "data") with its sub-directory in place, given to init.
class DataDir {
 public:
  DataDir() {
    std::filesystem::create_directory(dir_ / "data");
    LocalDataStorageFactory::instance()->init(dir_.path(), "data");
  }
  std::string file(const char* name) const { return dir_ / ("data/" + std::string(name)); }
  const TempDir& root() const { return dir_; }

 private:
  TempDir dir_;
};

// Runs fn on a new, detached thread. The future does not wait for the thread when destroyed, so
// a test that finds the thread stuck can fail instead of hanging.
template <class Fn>
auto onOtherThread(Fn fn) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  std::thread(std::move(task)).detach();
  return result;
}

// Long enough for any healthy machine; only a thread that is stuck takes this long.
inline constexpr std::chrono::seconds kGenerousWait{60};

// Every operation fails with -1 and neither the buffer nor the size changes.
template <class I>
void expectEveryOperationFails(I& store, std::uint32_t vcardSize) {
  std::vector<std::uint8_t> buffer(vcardSize, 0xAB);
  const std::vector<std::uint8_t> untouched = buffer;
  std::uint32_t size = 7;
  EXPECT_EQ(store.writeVersion("id", buffer.data(), 3), -1);
  EXPECT_EQ(store.readVersion("id", buffer.data(), &size), -1);
  EXPECT_EQ(store.writeVcard("id", buffer.data()), -1);
  EXPECT_EQ(store.readVcard("id", buffer.data()), -1);
  EXPECT_EQ(store.writePhoto("id", buffer.data(), 3), -1);
  EXPECT_EQ(store.readPhoto("id", buffer.data(), &size), -1);
  EXPECT_EQ(store.removeEntry("id"), -1);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(buffer, untouched);
}

}  // namespace persist_test
