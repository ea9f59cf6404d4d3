// The walk of the storage trees from the root entry: every link followed once, every entry reached
// at most once (a second reach is a cycle or a shared subtree), each storage's tree checked for
// its shape; then the entries no walk reached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cfb/checker.h"
#include "checker/entries.h"
#include "checker/reporter.h"
#include "checker/tree_shape.h"

namespace cfb::checker {

class TreeWalk {
 public:
  TreeWalk(Entries* entries, const CheckOptions& options, Reporter* out)
      : entries_(*entries), options_(options), out_(out) {}

  // Marks in entries what it reaches, and from which storage.
  void Run();

 private:
  // Walks the tree of one storage, queueing the storages it holds.
  void WalkStorage(uint32_t storage);
  // Follows a link from a node of storage's tree; -1 when there is nothing (sound) to follow.
  int32_t Follow(uint32_t storage, uint32_t from, uint32_t link);
  // Why link cannot be followed, or empty when it can.
  std::string LinkProblem(uint32_t storage, uint32_t from, uint32_t link) const;

  Entries& entries_;
  const CheckOptions& options_;
  Reporter* out_;
  std::vector<uint32_t> storages_;  // still to walk
  std::vector<Node> nodes_;         // of the storage being walked
};

// Entries in use that no walk reached from the root.
void CheckOrphans(const Entries& entries, Reporter* out);

}  // namespace cfb::checker
