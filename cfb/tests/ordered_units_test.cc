// The ordered unit set against std::set: inserts, erases and range erases across word and page
// boundaries, and the ascending walk from any point (also from past the last id).
#include "alloc/ordered_units.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace cfb::internal {
namespace {

TEST(OrderedUnitsTest, WalksAsASetWouldUnderInsertsAndErases) {
  std::mt19937 rng(23);
  OrderedUnits units;
  std::set<uint32_t> oracle;
  constexpr uint32_t kSpan = 4 * 4096 + 100;  // a few pages, the last one partly
  auto expect_walk = [&](uint64_t from) {
    uint32_t got = 0;
    const bool found = units.Next(from, &got);
    auto it = oracle.lower_bound(uint32_t(std::min<uint64_t>(from, UINT32_MAX)));
    if (from > UINT32_MAX) it = oracle.end();
    ASSERT_EQ(found, it != oracle.end()) << "from " << from;
    if (found) {
      ASSERT_EQ(got, *it) << "from " << from;
    }
  };
  for (int step = 0; step < 20000; ++step) {
    const uint32_t id = rng() % kSpan;
    switch (rng() % 5) {
      case 0:
      case 1:
        units.Insert(id);
        oracle.insert(id);
        break;
      case 2:
        units.Erase(id);
        oracle.erase(id);
        break;
      case 3: {  // a run, at times over a whole page and its neighbours'
        const uint32_t n = rng() % 2 ? rng() % 130 : rng() % 9000;
        units.EraseRange(id, uint64_t(id) + n);
        oracle.erase(oracle.lower_bound(id), oracle.lower_bound(id + n));
        break;
      }
      default: {  // a look: the set and a walk from here
        ASSERT_EQ(units.Contains(id), oracle.count(id) == 1) << "id " << id;
        expect_walk(id);
        break;
      }
    }
    ASSERT_EQ(units.empty(), oracle.empty()) << "step " << step;
  }
  // The whole walk, in order, ends where the set does, one id at a time or by the callback
  // (from a point inside a word, and stopped early).
  std::vector<uint32_t> walked, called;
  uint32_t u = 0;
  for (uint64_t from = 0; units.Next(from, &u); from = uint64_t(u) + 1) walked.push_back(u);
  EXPECT_EQ(walked, std::vector<uint32_t>(oracle.begin(), oracle.end()));
  const uint32_t mid = kSpan / 2 + 3;
  units.ForEachFrom(mid, [&](uint32_t id) {
    called.push_back(id);
    return called.size() < 300;
  });
  std::vector<uint32_t> expect(oracle.lower_bound(mid), oracle.end());
  expect.resize(std::min<size_t>(expect.size(), 300));
  EXPECT_EQ(called, expect);
  expect_walk(uint64_t(kSpan) + 5000);
  expect_walk(uint64_t(UINT32_MAX) + 1);
  units.Insert(UINT32_MAX);
  EXPECT_TRUE(units.Next(UINT32_MAX, &u) && u == UINT32_MAX);
  units.EraseRange(0, uint64_t(UINT32_MAX) + 1);
  EXPECT_TRUE(units.empty());
}

}  // namespace
}  // namespace cfb::internal
