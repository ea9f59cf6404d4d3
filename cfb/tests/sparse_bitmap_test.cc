// The sparse bitmap against std::set: single ids and runs across word and page boundaries, tests
// of ids whose page is not there before and after it is made, copies and moves.
#include "sparse_bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace cfb::internal {
namespace {

void ExpectSame(const SparseBitmap& b, const std::set<uint32_t>& oracle, uint32_t lo, uint32_t hi) {
  for (uint32_t id = lo; id < hi; ++id) ASSERT_EQ(b.Test(id), oracle.count(id) == 1) << "id " << id;
}

TEST(SparseBitmapTest, AgreesWithASetUnderSetsClearsAndRuns) {
  std::mt19937 rng(24);
  SparseBitmap b;
  std::set<uint32_t> oracle;
  constexpr uint32_t kSpan = 5 * 4096 + 77;  // a few pages, the last one partly
  for (int step = 0; step < 4000; ++step) {
    const uint32_t id = rng() % kSpan;
    switch (rng() % 4) {
      case 0:  // a test first, of a page that may not be there, then a set in it
        ASSERT_EQ(b.Test(id), oracle.count(id) == 1);
        b.Set(id, true);
        oracle.insert(id);
        break;
      case 1:
        b.Set(id, false);
        oracle.erase(id);
        break;
      case 2: {
        const uint32_t count = rng() % 300 + (rng() % 8 == 0 ? 5000 : 0);
        b.SetRun(id, count);
        for (uint32_t k = 0; k < count; ++k) oracle.insert(id + k);
        break;
      }
      default: ASSERT_EQ(b.Test(id), oracle.count(id) == 1) << "id " << id << " at step " << step;
    }
  }
  ExpectSame(b, oracle, 0, kSpan + 6000);
  // Ids at the top of the range: a run that ends at the last id.
  b.SetRun(UINT32_MAX - 99, 100);
  EXPECT_TRUE(b.Test(UINT32_MAX));
  EXPECT_TRUE(b.Test(UINT32_MAX - 99));
  EXPECT_FALSE(b.Test(UINT32_MAX - 100));
}

TEST(SparseBitmapTest, CopiesAndMovesKeepWhatIsSetAndNothingElse) {
  SparseBitmap a;
  EXPECT_FALSE(a.Test(9000));  // its page is known to be missing
  a.Set(10, true);
  SparseBitmap copy(a);
  copy.Set(9000, true);
  EXPECT_TRUE(copy.Test(9000));
  EXPECT_FALSE(a.Test(9000));
  SparseBitmap moved(std::move(copy));
  EXPECT_TRUE(moved.Test(9000));
  EXPECT_TRUE(moved.Test(10));
  a = moved;
  EXPECT_TRUE(a.Test(9000));
  a.Clear();
  EXPECT_FALSE(a.Test(10));
  a.Set(10, true);
  EXPECT_TRUE(a.Test(10));
}

}  // namespace
}  // namespace cfb::internal
