// The red-black algorithms on nodes in memory, against std::set, with the tree checked after
// every change.
#include "directory/rbtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

namespace cfb::internal {
namespace {

// The oracle: a whole tree's black height, or -1 when it is not a valid red-black tree (red root,
// red node with a red child, unequal black heights, more than max_nodes nodes).
template <class Nodes>
int RbBlackHeight(Nodes& nodes, uint32_t root, size_t max_nodes) {
  // Counted over the whole walk, so links that form a cycle end in -1 and not in endless
  // recursion.
  size_t seen = 0;
  std::function<int(uint32_t, bool)> walk = [&](uint32_t x, bool parent_red) -> int {
    if (x == kNil) return 1;
    if (++seen > max_nodes) return -1;
    Links l = nodes.Get(x);
    bool red = l.color == Color::kRed;
    if (red && parent_red) return -1;
    int a = walk(l.left, red);
    if (a < 0) return -1;
    int b = walk(l.right, red);
    if (b < 0 || a != b) return -1;
    // An empty subtree counts 1 and each black node adds 1: a black root with two red leaves gets
    // 1 from both sides and returns 2.
    return a + (red ? 0 : 1);
  };
  // The walk starts as if under a black parent, so it would let a red root pass.
  if (root != kNil && nodes.Get(root).color == Color::kRed) return -1;
  return walk(root, false);
}

struct VecNodes {
  std::vector<Links> links;
  Links Get(uint32_t id) { return links.at(id); }
  void Set(uint32_t id, const Links& l) { links.at(id) = l; }
};

// Nodes are ordered by id.
struct Tree {
  // A node's id is both its key and its index here, so keys must be below the size given to the
  // constructor.
  VecNodes nodes;
  uint32_t root = kNil;
  explicit Tree(size_t n) { nodes.links.resize(n); }

  // Collects the ancestors of key from the root down, without key itself. For an absent key the
  // last one is its future parent and left tells the side; with 5 at the root and 3 to its left,
  // key 4 gives the path 5, 3 and left false. In an empty tree left is not touched.
  void Path(uint32_t key, std::vector<uint32_t>* path, bool* left) {
    path->clear();
    for (uint32_t x = root; x != kNil && x != key;) {
      path->push_back(x);
      *left = key < x;
      x = key < x ? nodes.links[x].left : nodes.links[x].right;
    }
  }
  // The key must not be in the tree yet. The path is looked up anew for each change, since
  // rebalancing moves nodes.
  void Insert(uint32_t key) {
    std::vector<uint32_t> path;
    bool left = false;
    Path(key, &path, &left);
    RbTree<VecNodes>(nodes, root).Insert(key, path, left);
  }
  // The key must be in the tree, so that the path ends at its parent.
  void Erase(uint32_t key) {
    std::vector<uint32_t> path;
    bool left = false;
    Path(key, &path, &left);
    RbTree<VecNodes>(nodes, root).Erase(key, path);
  }
  void InOrder(uint32_t x, std::vector<uint32_t>* out) {
    if (x == kNil) return;
    InOrder(nodes.links[x].left, out);
    out->push_back(x);
    InOrder(nodes.links[x].right, out);
  }
};

TEST(RbTree, RandomInsertAndEraseKeepAValidTree) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    const uint32_t n = 300;
    Tree t(n);
    std::set<uint32_t> model;
    std::mt19937 rng(seed);
    for (int step = 0; step < 3000; ++step) {
      uint32_t k = rng() % n;
      // The model decides between the two operations, which keeps their preconditions: only
      // present keys are erased and only absent ones inserted.
      if (model.count(k)) {
        t.Erase(k);
        model.erase(k);
      } else {
        t.Insert(k);
        model.insert(k);
      }
      // The colour check knows nothing of keys, so the in-order walk after it is what catches a
      // lost or misplaced node.
      ASSERT_GE(RbBlackHeight(t.nodes, t.root, n), 0) << "seed " << seed << " step " << step;
      std::vector<uint32_t> got;
      t.InOrder(t.root, &got);
      ASSERT_EQ(got, std::vector<uint32_t>(model.begin(), model.end())) << "seed " << seed << " step " << step;
    }
  }
}

// The sizes pass 1, 3, 7 and so on to 127, where the lowest level is just full, and the sizes on
// either side. Size 0 must leave an empty tree.
TEST(RbTree, BuildBalancedGivesAValidTreeForEverySize) {
  for (uint32_t n = 0; n < 130; ++n) {
    Tree t(n);
    std::vector<uint32_t> ids(n);
    for (uint32_t i = 0; i < n; ++i) ids[i] = i;
    RbTree<VecNodes>(t.nodes, t.root).BuildBalanced(ids);
    ASSERT_GE(RbBlackHeight(t.nodes, t.root, n), 0) << n;
    std::vector<uint32_t> got;
    t.InOrder(t.root, &got);
    ASSERT_EQ(got, ids);
  }
}

}  // namespace
}  // namespace cfb::internal
