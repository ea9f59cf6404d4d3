/*
 * Reports faults in the shape of one storage's child tree through the Reporter, changing nothing.
 * CheckOrder walks the nodes in order and compares each name with the one before it, while
 * CheckRedBlack gathers colour and height faults in one backward pass over the node array. Both
 * index the array by links without testing them, so the links must have been checked beforehand.
 */
#include "checker/tree_shape.h"

#include <algorithm>
#include <string>

#include "cfb/name.h"
#include "checker/layout.h"
#include "checker/printable.h"
#include "checker/text.h"

namespace cfb::checker {
namespace {

std::string StorageName(const Entries& entries, uint32_t storage) {
  return storage == 0 ? std::string("the root storage") : "storage '" + entries.Path(storage) + "'";
}

// Two neighbours in order: a must come strictly before b.
void CheckPair(const Entries& entries, uint32_t storage, uint32_t a, uint32_t b, Reporter* out) {
  int order = CompareNames(entries.Name(a), entries.Name(b));
  // Equal means equal under CompareNames, so the spellings may still differ; the entry ids tell
  // the two apart.
  if (order == 0) {
    out->Problem("directory: " + StorageName(entries, storage) + " holds two elements named '" +
                 Printable(entries.Name(a)) + Format("' (entries %u and %u)", a, b));
  } else if (order > 0) {
    out->Problem("directory: the tree of " + StorageName(entries, storage) + " is out of order: '" +
                 Printable(entries.Name(a)) + "' comes before '" + Printable(entries.Name(b)) + "'");
  }
}

// The red-black faults below the nodes, each counted with the first node that shows it.
struct RedBlackFaults {
  size_t red_red = 0, uneven = 0;
  std::string first_red_red, first_uneven;
};

RedBlackFaults FindRedBlackFaults(const Entries& entries, const std::vector<Node>& nodes) {
  auto red = [&](int32_t n) { return n >= 0 && entries.Color(nodes[n].id) == kRed; };
  RedBlackFaults f;
  // Black heights bottom-up: children come after their parent.
  std::vector<uint32_t> height(nodes.size(), 0);
  // Counts down without the unsigned index wrapping, and an empty array skips the loop.
  for (size_t k = nodes.size(); k-- > 0;) {
    const Node& node = nodes[k];
    // The increment runs only once the colours match, so a red node with two red children counts
    // once.
    if (red(static_cast<int32_t>(k)) && (red(node.left) || red(node.right)) && f.red_red++ == 0) {
      f.first_red_red = Printable(entries.Name(node.id));
    }
    // A missing child has height 1, so a black leaf gets 2 and a red leaf 1. A node whose only
    // child is a black leaf compares 2 with 1 and is uneven.
    uint32_t hl = node.left >= 0 ? height[node.left] : 1;
    uint32_t hr = node.right >= 0 ? height[node.right] : 1;
    if (hl != hr && f.uneven++ == 0) f.first_uneven = Printable(entries.Name(node.id));
    height[k] = std::max(hl, hr) + (entries.Color(node.id) == kRed ? 0 : 1);
  }
  return f;
}

}  // namespace

// In order, the names must rise strictly.
void CheckOrder(const Entries& entries, uint32_t storage, const std::vector<Node>& nodes, int32_t top, Reporter* out) {
  // An explicit stack keeps a degenerate, list-like tree from exhausting the call stack.
  std::vector<int32_t> stack;
  int32_t n = top;
  int32_t prev = -1;
  while (n >= 0 || !stack.empty()) {
    while (n >= 0) {
      stack.push_back(n);
      n = nodes[n].left;
    }
    n = stack.back();
    stack.pop_back();
    // The first node visited has no predecessor to compare with.
    if (prev >= 0) CheckPair(entries, storage, nodes[prev].id, nodes[n].id, out);
    prev = n;
    n = nodes[n].right;
  }
}

void CheckRedBlack(const Entries& entries, uint32_t storage, const std::vector<Node>& nodes, int32_t top,
                   Reporter* out) {
  std::string where = "red-black: " + StorageName(entries, storage);
  // Needs a non-empty tree: top indexes the array here, whereas CheckOrder accepts -1.
  if (entries.Color(nodes[top].id) == kRed) {
    out->Problem(where + ": the tree's root '" + Printable(entries.Name(nodes[top].id)) + "' is red");
  }
  RedBlackFaults f = FindRedBlackFaults(entries, nodes);
  if (f.red_red > 0) {
    out->Problem(where + Format(": %zu red nodes have a red child (first '", f.red_red) + f.first_red_red + "')");
  }
  if (f.uneven > 0) {
    out->Problem(where + Format(": the black height differs below %zu nodes (first '", f.uneven) + f.first_uneven +
                 "')");
  }
}

}  // namespace cfb::checker
