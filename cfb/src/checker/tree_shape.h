// The shape of one storage's tree once walked: names in strictly rising order, and, where
// required, the red-black rules (a black root, no red node with a red child, one black height).
#pragma once

#include <cstdint>
#include <vector>

#include "checker/entries.h"
#include "checker/reporter.h"

namespace cfb::checker {

// One node of a storage's tree, with links already checked (-1 for none). Nodes are numbered as
// the walk finds them, so a node's children come after it.
struct Node {
  uint32_t id;
  int32_t left = -1, right = -1;
};

void CheckOrder(const Entries& entries, uint32_t storage, const std::vector<Node>& nodes, int32_t top, Reporter* out);
void CheckRedBlack(const Entries& entries, uint32_t storage, const std::vector<Node>& nodes, int32_t top,
                   Reporter* out);

}  // namespace cfb::checker
