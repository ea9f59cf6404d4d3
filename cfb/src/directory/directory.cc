// Directory entries and the red-black trees of a storage's children (directory.h).
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "cfb/name.h"
#include "directory/directory.h"
#include "error.h"

namespace cfb::internal {

// Tree nodes as the red-black algorithms see them.
class EntryNodes {
 public:
  explicit EntryNodes(Directory& e) : e_(e) {}
  Links Get(uint32_t id) { return e_.LinksOf(id); }
  void Set(uint32_t id, const Links& l) { e_.SetLinks(id, l); }

 private:
  Directory& e_;
};

DirEntry Directory::GetEntry(uint32_t id) {
  if (id > kMaxRegSid) Corrupt("directory entry id " + std::to_string(id) + " out of range");
  uint8_t buf[kMaxSectorSize];
  chain_.Read(id / entries_per_sector_, buf);
  const uint8_t* raw = buf + (id % entries_per_sector_) * kDirEntrySize;
  DirEntry e;
  e.Parse(raw, sectors_.committed().major_version == 3);
  e.id = id;
  if (!e.unused()) CheckInUse(id, raw);
  return e;
}

// The one test of an entry in use: a name length the format allows (or the empty name another
// writer may leave), and a known type.
void Directory::CheckInUse(uint32_t id, const uint8_t* raw) {
  const uint16_t name_bytes = Load16(raw + kEntryNameBytes);
  // An empty name (the terminator alone) is another writer's: no lookup finds it, and it keeps
  // nothing else in the file from being read or changed.
  if (name_bytes < 2 || name_bytes > 64 || name_bytes % 2 || Load16(raw + name_bytes - 2) != 0)
    Corrupt("directory entry " + std::to_string(id) + " has a bad name length");
  const uint8_t type = raw[kEntryType];
  if (type != 1 && type != 2 && type != 5)
    Corrupt("directory entry " + std::to_string(id) + " has unknown type " + std::to_string(type));
}

void Directory::NoteOwner(uint32_t child, uint32_t parent) {
  // Sparse: a host touches a few entries of a file that may hold hundreds of thousands.
  if (child >= EntryBound()) Corrupt("directory entry id " + std::to_string(child) + " out of range");
  auto [it, inserted] = owners_.emplace(child, parent);
  if (!inserted && it->second != parent) TwoOwners(child);
}

void Directory::TwoOwners(uint32_t child) {
  Corrupt("directory entry " + std::to_string(child) + " is reached from two storages");
}

void Directory::ForgetOwner(uint32_t child) { owners_.erase(child); }

void Directory::PutEntry(uint32_t id, const DirEntry& e) {
  tree_nodes_.erase(id);
  auto& sector = chain_.Mutable(id / entries_per_sector_, 0);
  e.Serialize(sector.data() + (id % entries_per_sector_) * kDirEntrySize);
}

Links Directory::LinksOf(uint32_t id) {
  DirEntry e = GetEntry(id);
  if (e.unused()) Corrupt("directory tree reaches an unused entry");
  return Links{e.left, e.right, e.color};
}

void Directory::SetLinks(uint32_t id, const Links& l) {
  DirEntry e = GetEntry(id);
  e.left = l.left;
  e.right = l.right;
  e.color = l.color;
  PutEntry(id, e);
}

uint64_t Directory::EntryBound() { return (uint64_t(sectors_.count()) + chain_.appended() + 1) * entries_per_sector_; }

uint32_t Directory::AllocEntry(uint8_t type) {
  uint32_t len = chain_.Length();
  uint64_t total = uint64_t(len) * entries_per_sector_;
  uint8_t buf[kMaxSectorSize];
  auto scan = [&](uint64_t from, uint64_t to) -> uint32_t {
    for (uint64_t id = from; id < to;) {
      uint32_t idx = uint32_t(id / entries_per_sector_);
      chain_.Read(idx, buf);
      for (uint32_t i = uint32_t(id % entries_per_sector_); i < entries_per_sector_ && id < to; ++i, ++id) {
        if (buf[i * kDirEntrySize + kEntryType] == 0) return uint32_t(id);
      }
    }
    return kNoStream;
  };
  // No entry below the cursor is free. The last sector usually has room; else scan onward.
  uint32_t id = kNoStream;
  if (len > 0) id = scan(std::max<uint64_t>(uint64_t(len - 1) * entries_per_sector_, cursor_), total);
  if (id == kNoStream) {
    id = scan(std::min<uint64_t>(cursor_, total), total);
    if (id != kNoStream) cursor_ = id + 1;
  }
  if (id == kNoStream) {
    if (total + entries_per_sector_ > uint64_t(kMaxRegSid) + 1) Throw(Code::kNoSpace, "the directory is full");
    auto& sector = chain_.Mutable(len, 0);
    DirEntry unused;
    for (uint32_t i = 0; i < entries_per_sector_; ++i) unused.Serialize(sector.data() + i * kDirEntrySize);
    id = uint32_t(total);
    cursor_ = uint32_t(total) + 1;  // everything before the new sector is in use
  }
  DirEntry e;
  e.type = type;
  PutEntry(id, e);
  Bump(id);
  created_.push_back(id);
  return id;
}

void Directory::Bump(uint32_t id) { ++generations_[id]; }

void Directory::ReleaseEntry(uint32_t id) {
  PutEntry(id, DirEntry{});
  Bump(id);
  ForgetOwner(id);
  cursor_ = std::min(cursor_, id);
}

void Directory::ReuseEntry(uint32_t id) {
  Bump(id);
  created_.push_back(id);
}

void Directory::Revert() {
  chain_.Reset(sectors_.committed().first_dir_sector);
  for (uint32_t id : created_) Bump(id);
  owners_.clear();
  tree_facts_.clear();
  tree_nodes_.clear();
  created_.clear();
  cursor_ = 0;
}

Directory::Hint Directory::TakeHint() {
  return {cursor_, chain_.TakeHint(), std::move(tree_facts_), std::move(tree_nodes_)};
}

void Directory::UseHint(Hint h) {
  chain_.UseHint(std::move(h.chain));
  tree_facts_ = std::move(h.tree_facts);
  tree_nodes_ = std::move(h.nodes);
  cursor_ = h.cursor;
}

uint64_t Directory::Generation(uint32_t id) const {
  auto it = generations_.find(id);
  return it == generations_.end() ? 0 : it->second;
}

// The 128 bytes of an entry where they are: valid until the next change of the sector cache.
const uint8_t* Directory::EntryBytes(uint32_t id) {
  if (id > kMaxRegSid) Corrupt("directory entry id " + std::to_string(id) + " out of range");
  const uint32_t idx = id / entries_per_sector_;
  const uint8_t* sector = chain_.ChangedBytes(idx);
  if (!sector) {
    const uint32_t s = chain_.Phys(idx);
    auto d = sectors_.dirty().find(s);
    sector = d != sectors_.dirty().end() ? d->second.data() : sectors_.Committed(s);
  }
  return sector + (id % entries_per_sector_) * kDirEntrySize;
}

// Descends the tree on what earlier descents learned of each entry, reading an entry only the
// first time it is passed: lookups are the hot path. Every entry passed is marked as a member of
// parent's tree, so that a damaged link never leads a lookup into another storage's subtree (and
// the records found there taken for parent's).
uint32_t Directory::Lookup(uint32_t parent, std::u16string_view name, std::vector<uint32_t>* path, bool* left) {
  uint32_t x = Load32(EntryBytes(parent) + kEntryChild);
  uint64_t steps = 0, bound = EntryBound();
  if (path) path->clear();
  char16_t want[kMaxNameUnits + 1];
  const size_t want_units = std::min(name.size(), kMaxNameUnits + 1);
  for (size_t i = 0; i < want_units; ++i) want[i] = UpperCaseUnit(name[i]);
  constexpr size_t kPrefix = sizeof(TreeNode::upper) / sizeof(char16_t);
  while (x != kNoStream) {
    if (++steps > bound) Corrupt("directory tree loops");
    if (x >= bound) Corrupt("directory entry id " + std::to_string(x) + " out of range");
    TreeNode& node = tree_nodes_[x];
    if (!node.valid) {
      const uint8_t* raw = EntryBytes(x);
      const uint8_t type = raw[kEntryType];
      const uint16_t name_bytes = Load16(raw + kEntryNameBytes);
      if (type == 0) Corrupt("directory tree reaches an unused entry");
      CheckInUse(x, raw);
      node.units = uint8_t(name_bytes / 2 - 1);
      for (size_t i = 0; i < node.units && i < kPrefix; ++i)
        node.upper[i] = UpperCaseUnit(char16_t(Load16(raw + 2 * i)));
      node.left = Load32(raw + kEntryLeft);
      node.right = Load32(raw + kEntryRight);
      node.owner = parent;
      node.valid = true;
    } else if (node.owner != parent) {
      TwoOwners(x);
    }
    int c = 0;
    if (want_units != node.units) {
      c = want_units < node.units ? -1 : 1;
    } else {
      for (size_t i = 0; i < want_units && i < kPrefix && c == 0; ++i)
        if (want[i] != node.upper[i]) c = want[i] < node.upper[i] ? -1 : 1;
      if (c == 0 && want_units > kPrefix) {
        // A long name that matches the cached prefix: compare the rest from the entry itself.
        const uint8_t* raw = EntryBytes(x);
        for (size_t i = kPrefix; i < want_units && c == 0; ++i) {
          char16_t u = UpperCaseUnit(char16_t(Load16(raw + 2 * i)));
          if (want[i] != u) c = want[i] < u ? -1 : 1;
        }
      }
    }
    if (c == 0) {
      // Matched by folding only: another writer's storage may hold the exact name elsewhere, or
      // a second name that folds the same. Only a storage in the format's order rules that out.
      if (!SameUnits(x, name) && !(TreeFacts(parent) & kTreeOrdered)) return LinearFind(parent, name);
      NoteOwner(x, parent);
      return x;
    }
    if (path) path->push_back(x);
    if (left) *left = c < 0;
    x = c < 0 ? node.left : node.right;
  }
  // Not found by descent: final only when the names are in the format's order.
  if (!(TreeFacts(parent) & kTreeOrdered)) return LinearFind(parent, name);
  return kNoStream;
}

// The children of a storage in tree order. Cycles and entries of other storages are corruption;
// names out of order are another writer's and are left to the callers.
void Directory::CollectChildren(uint32_t parent, std::vector<uint32_t>* ids) {
  DirEntry pe = GetEntry(parent);
  std::vector<uint32_t> stack;
  std::unordered_set<uint32_t> seen;
  uint64_t bound = EntryBound();
  uint32_t x = pe.child;
  while (x != kNoStream || !stack.empty()) {
    while (x != kNoStream) {
      if (x == parent || !seen.insert(x).second || seen.size() > bound)
        Corrupt("directory tree reaches an entry twice");
      stack.push_back(x);
      x = LinksOf(x).left;
    }
    x = stack.back();
    stack.pop_back();
    DirEntry e = GetEntry(x);
    NoteOwner(x, parent);
    ids->push_back(x);
    x = e.right;
  }
}

// What one walk of a storage's child tree, in order and without recursion, tells: whether the
// names are in the format's order (lookups can descend) and whether it is a valid red-black tree.
uint8_t Directory::InspectTree(uint32_t parent) {
  uint32_t root = GetEntry(parent).child;
  if (root == kNoStream) return kTreeOrdered | kTreeRedBlack;
  uint8_t facts = kTreeOrdered | kTreeRedBlack;
  if (LinksOf(root).color == Color::kRed) facts &= ~kTreeRedBlack;
  struct Frame {
    uint32_t id;
    int state;  // 0: go left, 1: visit and go right, 2: done
    int left_height;
  };
  std::vector<Frame> stack{{root, 0, 0}};
  std::unordered_set<uint32_t> seen{root};
  int last = 0;  // black height of the subtree just finished
  uint64_t bound = EntryBound();
  std::u16string previous;
  bool first = true;
  while (!stack.empty()) {
    Frame& f = stack.back();
    Links l = LinksOf(f.id);
    bool red = l.color == Color::kRed;
    if (f.state < 2) {
      if (f.state == 1) {
        f.left_height = last;
        std::u16string name = GetEntry(f.id).name;
        if (!first && CompareNames(previous, name) >= 0) facts &= ~kTreeOrdered;
        previous = std::move(name);
        first = false;
      }
      uint32_t next = f.state == 0 ? l.left : l.right;
      ++f.state;
      if (next == kNoStream) {
        last = 1;
        continue;
      }
      if (next == parent || !seen.insert(next).second || seen.size() > bound)
        Corrupt("directory tree reaches an entry twice");
      if (red && LinksOf(next).color == Color::kRed) facts &= ~kTreeRedBlack;
      stack.push_back({next, 0, 0});
      continue;
    }
    if (f.left_height != last) facts &= ~kTreeRedBlack;
    last = std::max(last, f.left_height) + (red ? 0 : 1);
    stack.pop_back();
  }
  return facts;
}

uint8_t Directory::TreeFacts(uint32_t parent) {
  auto it = tree_facts_.find(parent);
  if (it != tree_facts_.end()) return it->second;
  uint8_t facts = InspectTree(parent);
  tree_facts_[parent] = facts;
  return facts;
}

// Before the first change to a storage's tree, makes sure it is a valid red-black tree in the
// format's order, rebuilding it when another writer left it otherwise.
void Directory::EnsureValidTree(uint32_t parent) {
  if (TreeFacts(parent) != (kTreeOrdered | kTreeRedBlack)) RebuildTree(parent);
}

bool Directory::SameUnits(uint32_t id, std::u16string_view name) { return GetEntry(id).name == name; }

// A storage whose names another writer ordered its own way: compared one by one. Of names that
// fold together (another writer's folding kept them apart), the one spelt exactly as asked is
// the element; without one the name is ambiguous and the call is refused, changing nothing.
uint32_t Directory::LinearFind(uint32_t parent, std::u16string_view name) {
  std::vector<uint32_t> ids;
  CollectChildren(parent, &ids);
  uint32_t found = kNoStream, exact = kNoStream;
  bool ambiguous = false;
  for (uint32_t id : ids) {
    const DirEntry e = GetEntry(id);
    if (CompareNames(name, e.name) != 0) continue;
    if (e.name == name) {
      if (exact != kNoStream) Corrupt("two elements named '" + Narrow(name) + "' in one storage");
      exact = id;
    }
    ambiguous = found != kNoStream;
    found = id;
  }
  if (exact != kNoStream) return exact;
  if (ambiguous) Refuse(Code::kCorrupt, "two elements named '" + Narrow(name) + "' in one storage");
  return found;
}

// Names that fold together stay side by side, and the tree is then not in the format's order:
// lookups in it go one by one.
void Directory::RebuildTree(uint32_t parent, uint32_t leave_out) {
  std::vector<uint32_t> ids;
  CollectChildren(parent, &ids);
  std::vector<std::pair<std::u16string, uint32_t>> named;
  named.reserve(ids.size());
  for (uint32_t id : ids) {
    if (id != leave_out) named.emplace_back(GetEntry(id).name, id);
  }
  std::stable_sort(named.begin(), named.end(),
                   [](const auto& a, const auto& b) { return CompareNames(a.first, b.first) < 0; });
  uint8_t facts = kTreeOrdered | kTreeRedBlack;
  for (size_t i = 1; i < named.size(); ++i) {
    if (CompareNames(named[i - 1].first, named[i].first) == 0) facts = kTreeRedBlack;
  }
  ids.resize(named.size());
  for (size_t i = 0; i < named.size(); ++i) ids[i] = named[i].second;
  EntryNodes nodes(*this);
  uint32_t root = kNoStream;
  RbTree<EntryNodes>(nodes, root).BuildBalanced(ids);
  SetChildRoot(parent, root);
  tree_facts_[parent] = facts;
}

// Points parent at the root of its children's tree.
void Directory::SetChildRoot(uint32_t parent, uint32_t root) {
  DirEntry pe = GetEntry(parent);
  pe.child = root;
  PutEntry(parent, pe);
}

void Directory::LinkChild(uint32_t parent, uint32_t id, std::u16string_view name) {
  EnsureValidTree(parent);
  std::vector<uint32_t> path;
  bool left = false;
  Lookup(parent, name, &path, &left);
  uint32_t root = GetEntry(parent).child;
  EntryNodes nodes(*this);
  RbTree<EntryNodes>(nodes, root).Insert(id, path, left);
  ForgetOwner(id);
  NoteOwner(id, parent);
  SetChildRoot(parent, root);
}

void Directory::UnlinkChild(uint32_t parent, uint32_t id, std::u16string_view name) {
  EnsureValidTree(parent);
  // Names that fold together: a descent may not lead to id, so the tree is built without it.
  if (!(TreeFacts(parent) & kTreeOrdered)) return RebuildTree(parent, id);
  std::vector<uint32_t> path;
  Lookup(parent, name, &path, nullptr);
  uint32_t root = GetEntry(parent).child;
  EntryNodes nodes(*this);
  RbTree<EntryNodes>(nodes, root).Erase(id, path);
  SetChildRoot(parent, root);
}

}  // namespace cfb::internal
