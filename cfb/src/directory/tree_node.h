// What a lookup learned of a directory entry it passed, so that a descent reads no sector twice.
#pragma once

#include <cstdint>

namespace cfb::internal {

// What a lookup needs of a directory entry it passed.
struct TreeNode {
  uint32_t left = 0, right = 0;
  uint32_t owner = 0;  // the storage whose tree the lookup met it in
  uint8_t units = 0;   // name length
  bool valid = false;
  char16_t upper[14];  // the upper-cased name, or its first 14 units
};

}  // namespace cfb::internal
