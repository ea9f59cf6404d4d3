// Files of entries that each hold a "vcard" stream, as the record store lays them out, and the
// host's rewrite of one: for the tests that count what a commit costs.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cfb/compound_file.h"

namespace cfb::testing_support {

constexpr size_t kVcard = 2176;

inline std::u16string EntryName(uint32_t i) {
  const std::string s = "u" + std::to_string(i);
  return std::u16string(s.begin(), s.end());
}

// The host's write: open the entry, replace its vcard, write it, commit.
inline void Rewrite(CompoundFile* f, uint32_t i, uint8_t fill) {
  Storage s;
  Stream v;
  ASSERT_TRUE(f->Root().OpenStorage(EntryName(i), &s).ok());
  ASSERT_TRUE(s.CreateStream(u"vcard", &v).ok());
  const std::vector<uint8_t> vcard(kVcard, fill);
  ASSERT_TRUE(v.WriteAt(0, vcard.data(), vcard.size()).ok());
  ASSERT_TRUE(f->Commit().ok());
}

}  // namespace cfb::testing_support
