// Damage to the storage trees of a small file shaped like the record store's: four users, each a
// storage under the root holding "photo" (regular sectors), "vcard" and "version" (mini). Each
// case changes one link so that some entry is reached twice or a link leads to no entry; reading
// alone may not notice. The engine's test and the store's test run every host operation over each
// case: the operation fails, or every other id's records read as before.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "cfb_builder.h"

namespace cfbtest {

inline const std::array<std::string, 4> kUserIds = {"ann", "bob", "chen", "dan"};
inline const std::array<std::string, 3> kUserRecords = {"photo", "vcard", "version"};

inline std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Entry indices of the users' file, by user (as in kUserIds) and record (as in kUserRecords).
struct Users {
  std::array<uint32_t, 4> storage;
  std::array<std::array<uint32_t, 3>, 4> record;
};

// The records' bytes differ from user to user.
inline std::vector<uint8_t> UserRecord(size_t user, size_t record) {
  const size_t sizes[] = {5000, 2176, 40};
  return Pattern(sizes[record], uint32_t(10 * user + record + 1));
}

// Version 3. Names order by length first: the root's tree is dan (top), bob (left, with ann on
// its left) and chen (right); each user's is vcard (top), photo (left) and version (right). 17
// entries, in 5 directory sectors; entry 17 is the first unused one, the one a new entry takes.
inline CfbBuilder UsersFile(Users* u) {
  CfbBuilder b(3);
  Users k;
  for (size_t i = 0; i < kUserIds.size(); ++i) {
    k.storage[i] = b.AddStorage(kRootEntry, Wide(kUserIds[i]));
    for (size_t r = 0; r < kUserRecords.size(); ++r)
      k.record[i][r] = b.AddStream(k.storage[i], Wide(kUserRecords[r]), UserRecord(i, r));
  }
  b.Layout();
  if (b.entries[0].child != k.storage[3] || b.entries[k.storage[0]].child != k.record[0][1] || b.entries.size() != 20)
    throw std::logic_error("the users' file is laid out otherwise");
  if (u) *u = k;
  return b;
}

struct DamagedTreeCase {
  const char* name;
  std::vector<size_t> intact;  // users whose records still read as they were written
  const char* report;          // what the checker says of it, in one of its problem lines
  std::function<void(CfbBuilder&, const Users&)> fault;
};

inline std::vector<DamagedTreeCase> DamagedTreeCases() {
  enum : size_t { kAnn, kBob, kChen, kDan };
  enum : size_t { kPhoto, kVcard, kVersion };
  return {
      // chen's child link points at the top of ann's records: chen reads ann's, its own are lost.
      {"child_into_another_storage",
       {kBob, kDan},
       "entry 3 ('vcard') is reached twice",
       [](CfbBuilder& b, const Users& u) { b.entries[u.storage[kChen]].child = u.record[kAnn][kVcard]; }},
      // A stream of ann links into bob's tree: bob's records are in two trees.
      {"stream_links_into_another_storage",
       {kAnn, kBob, kChen, kDan},
       "entry 7 ('vcard') is reached twice",
       [](CfbBuilder& b, const Users& u) { b.entries[u.record[kAnn][kVersion]].right = u.record[kBob][kVcard]; }},
      // dan's photo entry is also a sibling in bob's tree.
      {"stream_reached_twice",
       {kAnn, kBob, kChen, kDan},
       "entry 14 ('photo') is reached twice",
       [](CfbBuilder& b, const Users& u) { b.entries[u.record[kBob][kPhoto]].left = u.record[kDan][kPhoto]; }},
      {"storage_its_own_child",
       {kAnn, kBob, kDan},
       "entry 9 ('chen') is reached twice",
       [](CfbBuilder& b, const Users& u) { b.entries[u.storage[kChen]].child = u.storage[kChen]; }},
      // A stream of chen links back to chen itself.
      {"storage_its_own_ancestor",
       {kAnn, kBob, kChen, kDan},
       "entry 9 ('chen') is reached twice",
       [](CfbBuilder& b, const Users& u) { b.entries[u.record[kChen][kVersion]].right = u.storage[kChen]; }},
      {"sibling_loop_in_a_storage",
       {kAnn, kBob, kChen, kDan},
       "entry 3 ('vcard') is reached twice",
       [](CfbBuilder& b, const Users& u) { b.entries[u.record[kAnn][kPhoto]].left = u.record[kAnn][kVcard]; }},
      {"sibling_loop_in_the_root",
       {kAnn, kBob, kChen, kDan},
       "entry 13 ('dan') is reached twice",
       [](CfbBuilder& b, const Users& u) { b.entries[u.storage[kChen]].right = u.storage[kDan]; }},
      // The next entry made (a new user's storage) would also be a sibling in ann's tree.
      {"link_to_an_unused_entry",
       {kAnn, kBob, kChen, kDan},
       "points to unused entry 17",
       [](CfbBuilder& b, const Users& u) { b.entries[u.record[kAnn][kVersion]].right = 17; }},
      {"link_past_the_directory",
       {kAnn, kBob, kChen, kDan},
       "points to entry 20, beyond the directory",
       [](CfbBuilder& b, const Users& u) { b.entries[u.record[kAnn][kVersion]].right = 20; }},
  };
}

}  // namespace cfbtest
