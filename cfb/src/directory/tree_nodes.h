// What lookups learned of the entries they passed, by entry id: pages of nodes made where an
// entry is first passed, so that a descent costs one array access a step (no hashing, no chain
// of list nodes), and a host that touches a few entries of a large file pays for their pages only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "directory/tree_node.h"

namespace cfb::internal {

class TreeNodes {
 public:
  // The node of id, made (not valid) when its page is not there yet.
  TreeNode& At(uint32_t id) {
    const size_t p = id >> kPageShift;
    if (p >= pages_.size()) pages_.resize(p + 1);
    if (!pages_[p]) pages_[p] = std::make_unique<Page>();
    return (*pages_[p])[id & kPageMask];
  }
  // The node of id when its page is there, else nullptr.
  const TreeNode* Find(uint32_t id) const {
    const size_t p = id >> kPageShift;
    return p < pages_.size() && pages_[p] ? &(*pages_[p])[id & kPageMask] : nullptr;
  }
  // Brings id's node toward the cache, when its page is there.
  void Prefetch(uint32_t id) const {
    const size_t p = id >> kPageShift;
    if (p < pages_.size() && pages_[p]) __builtin_prefetch(&(*pages_[p])[id & kPageMask]);
  }
  // What was learned of id no longer holds.
  void Forget(uint32_t id) {
    const size_t p = id >> kPageShift;
    if (p < pages_.size() && pages_[p]) (*pages_[p])[id & kPageMask].valid = false;
  }
  void Clear() { pages_.clear(); }

 private:
  static constexpr uint32_t kPageShift = 4, kPageMask = (1u << kPageShift) - 1;
  using Page = std::array<TreeNode, size_t(1) << kPageShift>;
  std::vector<std::unique_ptr<Page>> pages_;
};

}  // namespace cfb::internal
