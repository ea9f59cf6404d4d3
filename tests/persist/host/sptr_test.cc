// The handle on its own, with a probe object in place of a store.
#include "persist/interfaces/sptr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "../support/alloc_hook.h"

namespace {

// Number of probes destroyed in the current test. It is atomic because one test drops handles on
// several threads, where a wrong count could delete the object on any of them.
std::atomic<int> destroyed{0};

struct Base {
  virtual ~Base() = default;
};

// The handles hold a Base pointer, so the counter moves only if the deletion goes through the
// virtual destructor.
struct Probe : Base {
  ~Probe() override { destroyed.fetch_add(1); }
};

// The three fields as a host compiled against the header lays them out.
struct Fields {
  Base* pointee;
  std::uint32_t* count;
  std::uint32_t* lock;
};

// Copies the raw bytes of the handle without taking part in the counting. The pointers are a
// snapshot, but the words behind them are live and valid only while some handle still owns them.
Fields fieldsOf(const Sptr<Base>& handle) {
  static_assert(sizeof(Sptr<Base>) == sizeof(Fields));
  Fields fields;
  std::memcpy(&fields, static_cast<const void*>(&handle), sizeof fields);
  return fields;
}

class SptrTest : public ::testing::Test {
 protected:
  // The counter outlives a test when several run in one process, so each starts it from zero.
  void SetUp() override { destroyed = 0; }
};

TEST_F(SptrTest, EmptyAndNullHandlesHoldNothing) {
  const long before = persist_test::liveAllocations();
  for (const Sptr<Base>& handle : {Sptr<Base>(), Sptr<Base>(nullptr)}) {
    const Fields fields = fieldsOf(handle);
    EXPECT_EQ(fields.pointee, nullptr);
    EXPECT_EQ(fields.count, nullptr);
    EXPECT_EQ(fields.lock, nullptr);
    EXPECT_FALSE(handle);
    EXPECT_TRUE(handle.empty());
    EXPECT_EQ(handle.useCount(), 0u);
  }
  // Both handles are gone by now, so this shows that nothing leaked; that no words were made at
  // all is shown by the null fields above.
  EXPECT_EQ(persist_test::liveAllocations(), before);
}

TEST_F(SptrTest, NewHandleHasCountOneAndAFreeLockInTwoWords) {
  auto* probe = new Probe;
  const Sptr<Base> handle(probe);
  const Fields fields = fieldsOf(handle);
  EXPECT_EQ(fields.pointee, probe);
  ASSERT_NE(fields.count, nullptr);
  ASSERT_NE(fields.lock, nullptr);
  EXPECT_NE(fields.count, fields.lock);
  EXPECT_EQ(*fields.count, 1u);
  EXPECT_EQ(*fields.lock, 0u);
  EXPECT_EQ(handle.get(), probe);
  EXPECT_EQ(&*handle, probe);
  EXPECT_EQ(handle.operator->(), probe);
}

TEST_F(SptrTest, CopiesShareTheWordsAndTheLastOneDeletesThroughTheVirtualDestructor) {
  Sptr<Base> first(new Probe);
  {
    Sptr<Base> copy(first);
    Sptr<Base> assigned;
    assigned = first;
    EXPECT_EQ(fieldsOf(copy).count, fieldsOf(first).count);
    EXPECT_EQ(fieldsOf(assigned).lock, fieldsOf(first).lock);
    // The three owners are first, copy and assigned.
    EXPECT_EQ(first.useCount(), 3u);
    // Copying takes the lock word, so it must be back at 0 when no copy is under way.
    EXPECT_EQ(*fieldsOf(first).lock, 0u);
  }
  EXPECT_EQ(first.useCount(), 1u);
  EXPECT_EQ(destroyed, 0);
  first.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(first.empty());
}

TEST_F(SptrTest, MoveTransfersWithoutCountingAndAssignmentReleasesTheOldObject) {
  Sptr<Base> source(new Probe);
  const Fields before = fieldsOf(source);
  Sptr<Base> moved(std::move(source));
  // Reading the source after the move is intended: it must be left empty, or two handles would own
  // one count.
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(fieldsOf(source).count, nullptr);
  EXPECT_EQ(fieldsOf(moved).count, before.count);
  EXPECT_EQ(moved.useCount(), 1u);

  Sptr<Base> other(new Probe);
  // Two probes exist here. The one that goes is the second, and other now holds the one made
  // first.
  other = std::move(moved);  // the object other held goes
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(other.get(), before.pointee);

  Sptr<Base>& alias = other;
  other = alias;  // self-assignment keeps the object
  EXPECT_EQ(other.useCount(), 1u);
  // Assigning an empty handle releases the object just as reset does, which brings the total to
  // two.
  other = Sptr<Base>();
  EXPECT_EQ(destroyed, 2);
}

TEST_F(SptrTest, CopiesMadeAndDroppedOnManyThreadsDeleteTheObjectOnce) {
  {
    Sptr<Base> shared(new Probe);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // The capture by value gives each thread a handle of its own. The loops take and drop 8 x
      // 20000 x 2 = 320000 further references, so an unguarded count would very likely end up
      // wrong.
      threads.emplace_back([shared] {
        for (int i = 0; i < 20000; ++i) {
          Sptr<Base> copy(shared);
          Sptr<Base> again;
          again = copy;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(shared.useCount(), 1u);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

// When a word cannot be allocated the object must not be left without an owner: it is deleted,
// the handle is empty and nothing stays allocated.
TEST_F(SptrTest, WordAllocationFailureDeletesTheObject) {
  for (int failing : {0, 1}) {  // the count word, then the lock word
    SCOPED_TRACE(failing == 0 ? "count word" : "lock word");
    destroyed = 0;
    auto* probe = new Probe;
    // Taken after the probe is allocated, so the probe is part of the number and its deletion
    // accounts for the -1 below.
    const long before = persist_test::liveAllocations();
    // With 1 the count word is allocated and the lock word fails, so the constructor must also
    // give the count word back.
    persist_test::failNothrowAllocation(sizeof(std::uint32_t), failing);
    {
      const Sptr<Base> handle(probe);
      EXPECT_TRUE(persist_test::stopFailingAllocations());
      EXPECT_TRUE(handle.empty());
      EXPECT_EQ(fieldsOf(handle).count, nullptr);
      EXPECT_EQ(fieldsOf(handle).lock, nullptr);
      // Checked while the handle still lives: the constructor deletes the probe, not the
      // destructor.
      EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(persist_test::liveAllocations(), before - 1);  // only the probe is gone
  }
}

}  // namespace
