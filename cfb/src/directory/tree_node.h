// What a lookup learned of a directory entry it passed, so that a descent reads no sector twice.
#pragma once

#include <cstdint>

namespace cfb::internal {

// What a lookup needs of a directory entry it passed.
struct TreeNode {
  uint32_t left = 0, right = 0;
  uint32_t owner = 0;  // the storage whose tree the lookup met it in
  uint8_t units = 0;   // name length
  uint8_t type = 0;
  bool valid = false;
  // The name's units as the entry spells them, or its first 14: compared folded on the way
  // down, and exactly at the end without reading the entry again.
  char16_t raw[14];
};

}  // namespace cfb::internal
