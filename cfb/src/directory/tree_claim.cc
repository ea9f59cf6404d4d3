// The storage trees checked whole, each entry reached once (tree_claim.h).
#include "directory/tree_claim.h"

#include <string>

#include "cfb/compound_file.h"
#include "error.h"
#include "format.h"

namespace cfb::internal {

void TreeClaim::Add(uint32_t id, const uint8_t* raw) {
  nodes_[id] = Node{Load32(raw + kEntryLeft), Load32(raw + kEntryRight), Load32(raw + kEntryChild), raw[kEntryType]};
}

void TreeClaim::Check() const {
  if (nodes_.empty()) return;
  std::vector<bool> reached(nodes_.size());
  reached[0] = true;
  // Links still to follow, each with the storage whose tree it is in. The root's own sibling
  // links are not part of any tree (no lookup follows them).
  struct Link {
    uint32_t to, storage;
  };
  std::vector<Link> todo{{nodes_[0].child, 0}};
  while (!todo.empty()) {
    const Link l = todo.back();
    todo.pop_back();
    if (l.to == kNoStream) continue;
    auto from = [&] { return "a link in the tree of entry " + std::to_string(l.storage); };
    if (l.to >= nodes_.size()) Corrupt(from() + " points to entry " + std::to_string(l.to) + ", past the directory");
    const Node& n = nodes_[l.to];
    if (n.type == uint8_t(EntryType::kEmpty)) Corrupt(from() + " points to unused entry " + std::to_string(l.to));
    if (reached[l.to])
      Corrupt("directory entry " + std::to_string(l.to) + " is reached twice (" + from() +
              " leads to it again: a loop or a shared subtree)");
    reached[l.to] = true;
    todo.push_back({n.left, l.storage});
    todo.push_back({n.right, l.storage});
    if (n.type == uint8_t(EntryType::kStorage)) todo.push_back({n.child, l.to});
  }
}

}  // namespace cfb::internal
