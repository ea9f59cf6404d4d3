// The storage trees as a whole, checked once before the first change of a session: every entry the
// root reaches is reached exactly once. A sibling loop, a storage that is its own ancestor, and a
// link into another storage's tree reach some entry twice; a link to an unused entry or past the
// directory would hand an entry made later to two storages. Either way one id's change could land
// in another's records, so such a file takes no changes (reads of what is intact go on).
//
// Fed with every entry's bytes during the one pass over the directory that the chain claims make
// already, so it reads nothing itself; the walk then runs over what it kept (16 bytes an entry).
#pragma once

#include <cstdint>
#include <vector>

namespace cfb::internal {

class TreeClaim {
 public:
  explicit TreeClaim(uint64_t entries) : nodes_(entries) {}
  // The 128 bytes of entry id, each entry once.
  void Add(uint32_t id, const uint8_t* raw);
  // Walks from the root; throws a corruption error at the first entry reached twice or link to
  // nothing.
  void Check() const;

 private:
  struct Node {
    uint32_t left, right, child;
    uint8_t type;
  };
  std::vector<Node> nodes_;
};

}  // namespace cfb::internal
